// quorvane-page-host: serves the embedded pages on 127.0.0.1 (a random port) and answers the page
// bridge over HTTP (POST /__qo/bridge) and server-sent events (GET /__qo/events), with the real
// dispatcher and a headless application handle. Everything under /__qo/ needs the session value
// it prints. Test hooks (same value): POST /__qo/test/emit {name, payload}, POST /__qo/test/dialog
// {result}, GET /__qo/test/state (what the pages asked of the desktop: window operations, windows
// hidden, message dialogs shown (each answered true at once), and the addresses they opened,
// which are recorded and never opened).
//
// quorvane-page-host [SETTINGS.json]: the JSON object in SETTINGS.json is merged (RFC 7386) into
// the pages' settings (page_settings.h), so a test can give the OAuth2 registrations a build
// leaves empty. With QO_PAGE_HOST_IMAP_SERVER=HOST:PORT in the environment every login_imap goes
// to that server over plain TCP (a test's private Dovecot standing in for the providers' preset
// servers); the state lists each login_imap as the page sent it ("login_calls", the password
// replaced by whether one was given).
//
// With QO_PAGE_HOST_UI_DIR=DIR the page files are read from DIR when it holds them (the vendored
// modules and the settings still come from the program): a page can be edited and reloaded
// without building the program again.
//
// The scheduling commands work on the schedule file of the data folder ($XDG_DATA_HOME), whose
// stored jobs are registered but never fire here.
//
// Prints "PORT <n>" and "TOKEN <hex>" on standard output, then serves until killed.
#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app_shell/command_table.h"
#include "app_shell/dispatcher.h"
#include "app_shell/headless_app.h"
#include "app_shell/page_bridge.h"
#include "app_shell/pages/embedded_pages.h"
#include "app_shell/pages/page_settings.h"
#include "app_shell/platform/folders.h"
#include "core/log_file.h"

namespace {

using nlohmann::json;

const char* kHostBridge =
#include "host_bridge.js.inc"
    ;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Events fan out to every open event stream.
class EventHub {
 public:
  void publish(const std::string& name, const std::string& payload) {
    std::lock_guard lock(mu_);
    events_.push_back(dump(json{{"name", name}, {"payload", payload}}));
    cv_.notify_all();
  }
  // Index of the next event a new stream will see.
  size_t next() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // Waits (up to a second) for events after `from`.
  std::deque<std::string> take(size_t& from) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return events_.size() > from; });
    std::deque<std::string> out(events_.begin() + static_cast<long>(from), events_.end());
    from = events_.size();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> events_;
};

// Dialogs answered by the test through /__qo/test/dialog; window operations recorded.
class HookDesktop : public qo::BridgeDesktop {
 public:
  void set_next(json result) {
    std::lock_guard lock(mu_);
    next_ = std::move(result);
  }
  void message_dialog(const std::string&, const json& opts, Done done) override {
    {
      std::lock_guard lock(mu_);
      messages_.push_back(opts);
    }
    done(json(true));
  }
  void open_dialog(const std::string&, const json&, Done done) override { done(take()); }
  void save_dialog(const std::string&, const json&, Done done) override { done(take()); }
  qo::Status window_op(const std::string& window, const std::string& op) override {
    std::lock_guard lock(mu_);
    ops_.push_back(window + ":" + op);
    return {};
  }
  std::vector<std::string> current_deep_links() override { return {}; }
  json ops() {
    std::lock_guard lock(mu_);
    return ops_;
  }
  json messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  json take() {
    std::lock_guard lock(mu_);
    json r = std::move(next_);
    next_ = nullptr;
    return r;
  }
  std::mutex mu_;
  json next_ = nullptr;
  std::vector<std::string> ops_;
  json messages_ = json::array();
};

// Addresses the pages open are recorded for the test, never handed to a browser; windows hidden
// by a command are recorded too.
class RecordingApp : public qo::HeadlessApp {
 public:
  using HeadlessApp::HeadlessApp;
  qo::Status hide_window(const std::string& label) override {
    {
      std::lock_guard lock(mu_);
      hidden_.push_back(label);
    }
    return HeadlessApp::hide_window(label);
  }
  json hidden() {
    std::lock_guard lock(mu_);
    return hidden_;
  }
  qo::Status open_url(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
    return {};
  }
  json opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;
  std::vector<std::string> hidden_;
};

// The page at `path` from the directory `dir`, when `dir` is set and holds it. Paths that could
// leave the directory are never read from it.
std::optional<qo::EmbeddedPage> page_from_dir(const std::string& dir, std::string path) {
  if (dir.empty() || path.find("..") != std::string::npos || path.find('%') != std::string::npos)
    return std::nullopt;
  if (path == "/") path = "/index.html";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir + path, ec)) return std::nullopt;
  std::ifstream in(dir + path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return qo::EmbeddedPage{std::move(bytes), qo::page_mime_type(path)};
}

}  // namespace

int main(int argc, char** argv) {
  qo::set_log_stderr(true);
  json settings = qo::page_settings();
  if (argc > 1) {
    std::ifstream in(argv[1]);
    json patch = json::parse(in, nullptr, false);
    if (!in || !patch.is_object()) {
      std::fprintf(stderr, "quorvane-page-host: %s is not a JSON object\n", argv[1]);
      return 2;
    }
    settings.merge_patch(patch);
  }
  const std::string policy = qo::page_content_security_policy();
  EventHub hub;
  RecordingApp app([&hub](const std::string& e, const std::string& p) { hub.publish(e, p); });
  qo::AppContext ctx;
  ctx.app = &app;
  qo::start_scheduled_jobs(ctx, qo::resolve_data_dir(), false);
  qo::Dispatcher dispatcher(qo::command_table(), ctx);
  HookDesktop desktop;
  qo::PageBridge bridge(dispatcher, app, desktop, qo::new_session_token());
  const std::string token = bridge.token();

  httplib::Server server;
  auto token_ok = [&token](const httplib::Request& req) {
    return req.get_param_value("token") == token || req.get_header_value("X-QO-Token") == token;
  };

  server.Get("/__qo/host-bridge.js", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", policy);
    res.set_content(kHostBridge, "text/javascript");
  });

  const char* imap_server = std::getenv("QO_PAGE_HOST_IMAP_SERVER");
  std::mutex logins_mu;
  json logins = json::array();
  auto redirect_login = [&](json& message) {
    if (!message.is_object() || message.value("kind", "") != "invoke" ||
        message.value("name", "") != "login_imap" || !message.contains("args") ||
        !message["args"].is_object())
      return;
    json& args = message["args"];
    json seen = args;
    seen.erase("pass");
    seen["hasPass"] = args.contains("pass") && args["pass"].is_string() &&
                      !args["pass"].get<std::string>().empty();
    {
      std::lock_guard lock(logins_mu);
      logins.push_back(seen);
    }
    if (!imap_server) return;
    std::string target = imap_server;
    auto colon = target.rfind(':');
    if (colon == std::string::npos) return;
    args["server"] = target.substr(0, colon);
    args["port"] = std::atoi(target.c_str() + colon + 1);
    args["useSsl"] = false;
  };

  server.Post("/__qo/bridge", [&](const httplib::Request& req, httplib::Response& res) {
    json message = json::parse(req.body, nullptr, false);
    redirect_login(message);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<qo::Result<std::string>> answer;
    bridge.handle("main", message, [&](qo::Result<std::string> r) {
      std::lock_guard lock(mu);
      answer.emplace(std::move(r));
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answer.has_value(); });
    json out = answer->ok() ? json{{"ok", true}, {"value", answer->value()}}
                            : json{{"ok", false}, {"error", answer->error()}};
    if (!answer->ok() && answer->error() == qo::kBridgeRefused) res.status = 403;
    res.set_content(dump(out), "application/json");
  });

  server.Get("/__qo/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!token_ok(req)) {
      res.status = 403;
      return;
    }
    size_t from = hub.next();
    res.set_chunked_content_provider(
        "text/event-stream", [&hub, from](size_t, httplib::DataSink& sink) mutable {
          if (!sink.is_writable()) return false;
          for (const auto& e : hub.take(from)) {
            std::string chunk = "data: " + e + "\n\n";
            if (!sink.write(chunk.data(), chunk.size())) return false;
          }
          std::string ping = ": \n\n";  // keeps noticing a closed stream
          return sink.write(ping.data(), ping.size());
        });
  });

  server.Post("/__qo/test/emit", [&](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!token_ok(req) || !body.is_object() || !body.contains("name") ||
        !body["name"].is_string()) {
      res.status = 403;
      return;
    }
    (void)app.emit(body["name"].get<std::string>(),
                   body.contains("payload") ? dump(body["payload"]) : "null");
    res.set_content("null", "application/json");
  });

  server.Post("/__qo/test/dialog", [&](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!token_ok(req) || !body.is_object()) {
      res.status = 403;
      return;
    }
    desktop.set_next(body.value("result", json()));
    res.set_content("null", "application/json");
  });

  server.Get("/__qo/test/state", [&](const httplib::Request& req, httplib::Response& res) {
    if (!token_ok(req)) {
      res.status = 403;
      return;
    }
    json state = {{"exit_requested", app.exit_requested()},
                  {"main_visible", app.window_visible("main")},
                  {"splash_visible", app.window_visible("splash")},
                  {"window_ops", desktop.ops()},
                  {"message_dialogs", desktop.messages()},
                  {"opened_urls", app.opened()},
                  {"hidden_windows", app.hidden()}};
    {
      std::lock_guard lock(logins_mu);
      state["login_calls"] = logins;
    }
    res.set_content(dump(state), "application/json");
  });

  // Pages: from the program's own copy, with their exact types and the content policy. HTML pages
  // load the host bridge first.
  const char* ui_dir_env = std::getenv("QO_PAGE_HOST_UI_DIR");
  const std::string ui_dir = ui_dir_env ? ui_dir_env : "";
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/__qo/", 0) == 0) {
      res.status = 404;
      return;
    }
    auto page = req.path == "/app-settings.js"
                    ? qo::EmbeddedPage{qo::page_settings_module(settings), "text/javascript"}
                    : page_from_dir(ui_dir, req.path);
    if (!page) page = qo::find_page(req.path);
    if (!page) {
      res.status = 404;
      return;
    }
    std::string body = page->bytes;
    if (page->mime_type == "text/html") {
      auto at = body.find("<head>");
      if (at != std::string::npos)
        body.insert(at + 6, "\n  <script src=\"/__qo/host-bridge.js\"></script>");
    }
    res.set_header("Content-Security-Policy", policy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, page->mime_type.c_str());
  });

  // The embedded pages are registered lazily at their first lookup, which is not safe to race:
  // one lookup here, before the server's threads ask for pages at once.
  (void)qo::find_page("/index.html");
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "quorvane-page-host: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("PORT %d\nTOKEN %s\n", port, token.c_str());
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
