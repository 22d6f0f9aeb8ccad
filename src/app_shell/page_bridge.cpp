/*
 * Checks each page message against the session value and then routes it: commands go to the
 * dispatcher, and shell services are answered here. Each unanswered command call is kept in a
 * shared list so that a cancel can stop it; that list has its own mutex inside a shared object, so
 * answers arriving after the bridge is gone still find it. File services are limited to paths a
 * dialog has returned, which grant_from records in granted_ under mu_.
 */
#include "app_shell/page_bridge.h"

#include <sys/random.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_shell/platform/desktop_entries.h"
#include "app_shell/platform/folders.h"
#include "app_shell/platform/process.h"
#include "records/base64.h"
#include "records/json_members.h"
#include "records/utf8.h"

namespace qo {
namespace {

// Looks at every byte whatever the first difference, so the time taken depends only on the length;
// values of different lengths fail at once.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Purely lexical: "/a/./b" and "/a/x/../b" both become "/a/b" without looking at the disk or at
// links.
std::string normal(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

}  // namespace

std::string new_session_token() {
  unsigned char bytes[32];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or return -1, for instance when interrupted; the
  // loop retries until all 32 bytes are filled.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string hex;
  char buf[3];
  for (unsigned char b : bytes) {
    // Each byte becomes two lower-case digits; buf has room for the terminator.
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

PageBridge::PageBridge(Dispatcher& dispatcher, AppHandle& app, BridgeDesktop& desktop,
                       std::string token)
    : dispatcher_(dispatcher), app_(app), desktop_(desktop), token_(std::move(token)) {}

bool PageBridge::granted(const std::string& path) const {
  std::lock_guard lock(mu_);
  return granted_.count(normal(path)) != 0;
}

void PageBridge::grant_from(const nlohmann::json& result) {
  std::lock_guard lock(mu_);
  // An open or save dialog answers one path or, with "multiple", an array. Null grants nothing,
  // and non-text elements are skipped.
  if (result.is_string()) granted_.insert(normal(result.get<std::string>()));
  if (result.is_array()) {
    for (const auto& p : result)
      if (p.is_string()) granted_.insert(normal(p.get<std::string>()));
  }
}

void PageBridge::handle(const std::string& window, const nlohmann::json& message, ReplyFn reply) {
  // The token is checked before the kind is read, so even a cancel needs it.
  if (!message.is_object() || !message.contains("token") || !message["token"].is_string() ||
      !same_secret(message["token"].get<std::string>(), token_)) {
    reply(err(kBridgeRefused));
    return;
  }
  std::string kind = text_member(message, "kind");
  if (kind == "cancel") {
    std::string call = text_member(message, "call");
    // A call sent without a "call" name cannot be cancelled by itself, only through cancel_window.
    if (call.empty()) return reply(err(kBridgeRefused));
    cancel_where([&](const InFlight& c) { return c.window == window && c.call == call; });
    return reply(std::string("null"));
  }
  if (!message.contains("name") || !message["name"].is_string()) {
    reply(err(kBridgeRefused));
    return;
  }
  if (kind == "invoke") {
    invoke(window, message, std::move(reply));
  } else if (kind == "service") {
    std::string name = message["name"].get<std::string>();
    nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();
    // Commands answer through the dispatcher, which repairs their texts; services here.
    service(window, name, args, [to_page = std::move(reply)](Result<std::string> answer) {
      to_page(with_valid_utf8(std::move(answer)));
    });
  } else {
    reply(err(kBridgeRefused));
  }
}

void PageBridge::invoke(const std::string& window, const nlohmann::json& message, ReplyFn reply) {
  std::string name = message["name"].get<std::string>();
  nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json::object();
  if (args.is_null()) args = nlohmann::json::object();
  auto cancel = std::make_shared<ControlByte>();
  std::list<InFlight>::iterator entry;
  {
    // The entry goes in before the dispatcher starts, so a cancel arriving at any moment before
    // the answer finds it.
    std::lock_guard lock(calls_->mu);
    // List iterators stay valid while other entries come and go, so the answer can later erase
    // exactly its own entry.
    entry = calls_->list.insert(calls_->list.end(),
                                InFlight{window, text_member(message, "call"), cancel});
  }
  // The entry leaves the list before the page gets the answer, so a cancel sent after the answer
  // finds nothing.
  auto answered = [calls = calls_, entry, to_page = std::move(reply)](Result<std::string> answer) {
    {
      std::lock_guard lock(calls->mu);
      calls->list.erase(entry);
    }
    to_page(std::move(answer));
  };
  dispatcher_.invoke(name, std::move(args), window, std::move(answered), std::move(cancel));
}

template <class Match>
void PageBridge::cancel_where(Match match) {
  // The shared pointers keep each control alive even if its call answers and leaves the list
  // before set() runs.
  std::vector<std::shared_ptr<ControlByte>> picked;
  {
    std::lock_guard lock(calls_->mu);
    for (const auto& c : calls_->list)
      if (match(c)) picked.push_back(c.cancel);
  }
  // Outside the lock: a stop hook may take its time to interrupt a connection.
  for (const auto& cancel : picked) cancel->set(Control::Stopped);
}

void PageBridge::cancel_window(const std::string& window) {
  cancel_where([&](const InFlight& c) { return c.window == window; });
}

void PageBridge::service(const std::string& window, const std::string& name,
                         const nlohmann::json& args, ReplyFn reply) {
  auto dump = [](const nlohmann::json& j) {
    // With the replace handler, bytes in a text that are not UTF-8 become U+FFFD instead of making
    // dump() throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  if (name == "dialog.message") {
    desktop_.message_dialog(window, args, [reply, dump](Result<nlohmann::json> r) {
      if (!r) return reply(std::move(r).take_error());
      reply(dump(*r));
    });
    return;
  }
  if (name == "dialog.open" || name == "dialog.save") {
    auto done = [this, reply, dump](Result<nlohmann::json> r) {
      if (!r) return reply(std::move(r).take_error());
      // Granted before the reply, so the page may read or write the chosen path as soon as it has
      // the answer.
      grant_from(*r);
      reply(dump(*r));
    };
    if (name == "dialog.open")
      desktop_.open_dialog(window, args, done);
    else
      desktop_.save_dialog(window, args, done);
    return;
  }
  if (name == "fs.readTextFile" || name == "fs.readFile" || name == "fs.writeTextFile" ||
      name == "fs.writeFile") {
    std::string path = text_member(args, "path");
    // The path must match a granted one after normalising, and an empty path is refused here as
    // well.
    if (path.empty() || !granted(path)) return reply(err("file access refused: " + path));
    if (name == "fs.readTextFile" || name == "fs.readFile") {
      std::ifstream in(path, std::ios::binary);
      if (!in) return reply(err("cannot read " + path));
      std::ostringstream ss;
      ss << in.rdbuf();
      std::string bytes = ss.str();
      // Binary reads skip the UTF-8 check, since Base64 carries any bytes.
      if (name == "fs.readFile") return reply(dump(nlohmann::json(base64::encode(bytes))));
      // A text read never guesses a character set: bytes that are not UTF-8 are an error, not
      // replacement characters in the page's hands.
      if (!utf8::is_valid(bytes)) return reply(err("not UTF-8 text: " + path));
      return reply(dump(nlohmann::json(bytes)));
    }
    std::string bytes;
    if (name == "fs.writeFile") {
      auto decoded = base64::decode(text_member(args, "data"));
      if (!decoded) return reply(err("invalid Base64 data"));
      bytes = std::move(*decoded);
    } else {
      if (!args.contains("contents") || !args["contents"].is_string())
        return reply(err("missing contents"));
      bytes = args["contents"].get<std::string>();
    }
    // Truncates first, so the file ends up holding exactly `bytes`; empty contents leave it empty.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
      return reply(err("cannot write " + path));
    return reply(std::string("null"));
  }
  if (name == "path.desktopDir") {
    // A desktop without a Desktop folder answers no: the page then uses the home folder.
    auto dir = app_.desktop_dir();
    std::error_code ec;
    if (!dir || !std::filesystem::is_directory(*dir, ec))
      return reply(err("the Desktop folder is unknown"));
    return reply(dump(dir->string()));
  }
  if (name == "path.homeDir") {
    auto dir = home_dir();
    if (!dir) return reply(err("the home folder is unknown"));
    return reply(dump(dir->string()));
  }
  if (name == "path.join") {
    if (!args.contains("parts") || !args["parts"].is_array()) return reply(err("missing parts"));
    // This follows std::filesystem joining: ["a", "b.txt"] gives "a/b.txt", while an absolute part
    // drops what came before it, so ["a", "/b"] gives "/b". No parts give the empty text.
    std::filesystem::path joined;
    for (const auto& part : args["parts"]) {
      if (!part.is_string()) return reply(err("path parts must be texts"));
      joined /= part.get<std::string>();
    }
    return reply(dump(joined.string()));
  }
  if (name == "opener.openUrl") {
    std::string url = text_member(args, "url");
    if (!url_allowed_for_pages(url)) return reply(err("opening this address is not allowed"));
    if (auto st = app_.open_url(url); !st) return reply(std::move(st).take_error());
    return reply(std::string("null"));
  }
  if (name == "window.minimize" || name == "window.toggleMaximize" ||
      name == "window.startDragging" || name == "window.close") {
    // substr(7) drops "window.", so "window.minimize" passes the operation "minimize".
    if (auto st = desktop_.window_op(window, name.substr(7)); !st)
      return reply(std::move(st).take_error());
    return reply(std::string("null"));
  }
  if (name == "deepLink.getCurrent") {
    auto links = desktop_.current_deep_links();
    // When there are no links, the answer is null rather than an empty list.
    if (links.empty()) return reply(std::string("null"));
    return reply(dump(nlohmann::json(links)));
  }
  if (name == "log") {
    // One line per call: a page cannot forge further lines with line breaks of its own.
    std::string line = "[page][" + text_member(args, "level") + "] " + text_member(args, "message");
    // With level "info" and message "a\nb", the line becomes "[page][info] a b".
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return reply(std::string("null"));
  }
  // An unknown name still gets exactly one answer: an error.
  reply(err("service " + name + " not available"));
}

}  // namespace qo
