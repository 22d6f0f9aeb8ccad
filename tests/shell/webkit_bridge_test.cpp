// The page bridge inside the real web view (run under Xvfb): our own page calls commands and
// shell services and receives events; a page from anywhere else loaded into the same window gets
// no bridge at all.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_shell/command_table.h"
#include "app_shell/gtk/gtk_shell.h"
#include "core/log_file.h"

namespace qo {
namespace {

// Runs the main loop until `done` holds or the bound passes.
bool spin_until(const std::function<bool()>& done, int seconds = 30) {
  // The deadline is fixed before the first check, so `done` is always tested at least once. A
  // `done` that never holds makes this a plain timed wait: with seconds = 1 it spins for about one
  // second and returns false.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // With may_block FALSE this handles only the sources already pending and never blocks, so the
    // clock keeps being checked. Every asynchronous callback in these tests (script results,
    // loads, dialogs) runs through this call, because the tests run no main loop of their own.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs `body` as an async function in the page's own world and returns its value (as JSON text
// when it is not a string), or "THREW <message>".
std::optional<std::string> run_js(WebKitWebView* view, const std::string& body) {
  // The callback reaches `out` through the user-data pointer and sets `done` last; `done` is the
  // flag spin_until polls.
  struct Out {
    bool done = false;
    std::string text;
  } out;
  // The -1 length means the body is read up to its terminating NUL. Passing no arguments, no world
  // name, no source address and no cancellable runs the body in the page's default world.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* o = static_cast<Out*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                            res, &error);
        // A null value means the script threw or the call failed. Prefixing the message with THREW
        // makes the result a visible mismatch in EXPECT_EQ rather than an empty string.
        if (v == nullptr) {
          o->text = std::string("THREW ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        } else {
          // Strings come back without quotes, so a script that returns "listening" compares equal
          // to listening. Any other value comes back as JSON text, so an array returns its JSON
          // form. When the conversion gives nothing, "undefined" is used instead.
          char* s = jsc_value_is_string(v) ? jsc_value_to_string(v) : jsc_value_to_json(v, 0);
          o->text = s ? s : "undefined";
          g_free(s);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  // A timeout gives nullopt, which no script text can equal, so a comparison against an expected
  // string fails.
  if (!spin_until([&] { return out.done; })) return std::nullopt;
  return out.text;
}

// The window shell with the real command table plus two commands whose answers are broken, and
// an opener that records the addresses instead of starting a browser.
class RecordingShell : public GtkShell {
 public:
  // The base shell gets a one-element argument list and the extended command table. Both are built
  // before any window exists.
  RecordingShell() : GtkShell({"/bin/quorvane-ostrevan"}, commands()) {}
  // Recording instead of opening lets the outside-address test compare, in order, every address
  // the shell passes to the desktop.
  Status open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  std::vector<std::string> opened;

 private:
  // Starts from the real command table. It appends three replies the bridge must survive: an
  // unclosed JSON text, a byte that is not valid UTF-8, and a task that ends only when cancelled.
  static std::vector<CommandSpec> commands() {
    auto table = command_table();
    table.push_back({"not_json_reply", RunMode::AtOnce,
                     [](const CommandArgs&, CommandCall&) -> Result<std::string> {
                       return std::string("{\"folders\": [");
                     }});
    table.push_back({"latin1_reply", RunMode::Task,
                     [](const CommandArgs&, CommandCall&) -> Result<std::string> {
                       // The single high byte is not valid UTF-8 on its own. The first test
                       // expects the page to get the whole array with only that byte replaced.
                       return std::string("[\"Caf\xE9\",\"Work\"]");
                     }});
    // Counts its start, waits (bounded) until its call is cancelled, then counts that.
    table.push_back({"wait_for_cancel", RunMode::Task,
                     [](const CommandArgs&, CommandCall& call) -> Result<std::string> {
                       ++started_calls;
                       auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                       // Polls the call's cancel control every 5 ms. The 120 s bound turns a
                       // cancellation that never comes into an error answer instead of a hung
                       // task.
                       while (call.cancel->get() != Control::Stopped) {
                         if (std::chrono::steady_clock::now() > end) return err("not cancelled");
                         std::this_thread::sleep_for(std::chrono::milliseconds(5));
                       }
                       ++cancelled_calls;
                       return std::string("\"cancelled\"");
                     }});
    return table;
  }

 public:
  // These are static because commands() is static and its lambdas capture nothing. They are atomic
  // because task threads write them while the main-loop thread reads them.
  static inline std::atomic<int> started_calls{0}, cancelled_calls{0};
};

// Comparing the address alone would pass while the old page is still being replaced. Requiring
// that no load is in progress as well means the page is actually ready.
bool loaded(WebKitWebView* view, const std::string& uri) {
  const char* now = webkit_web_view_get_uri(view);
  return now != nullptr && uri == now && !webkit_web_view_is_loading(view);
}

class WebKitBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qo-webkit-XXXXXX";
    home_ = new std::filesystem::path(::mkdtemp(tmpl));
    // The home and both data and config variables point at the fresh folder before GTK starts.
    // Whatever the shell or web view stores per user therefore lands there and is removed at
    // teardown.
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
      ::setenv(var, home_->c_str(), 1);
    // gtk_init_check returns false instead of exiting when no display opens, so a missing X server
    // fails the suite with this hint.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under xvfb-run)";
    // The log is opened before the shell exists so the shell's messages go to shell.log, which
    // tests search through log_text.
    ASSERT_TRUE(open_log_file(*home_, "shell.log").ok());
    shell_ = new RecordingShell();
    // One shell and its windows serve every test in the suite. Each test starts from SetUp
    // reopening index.html, not from a new window.
    shell_->create_windows();
  }
  static void TearDownTestSuite() {
    // The shell and its web processes live until the process ends.
    std::error_code ec;
    std::filesystem::remove_all(*home_, ec);
  }
  void SetUp() override {
    view_ = shell_->web_view("main");
    ASSERT_NE(view_, nullptr);
    open("qo-app://localhost/index.html");
  }
  void open(const std::string& uri) {
    // An address that is already loaded is not reloaded. Page globals and listeners set by an
    // earlier test can therefore remain.
    if (loaded(view_, uri)) return;
    webkit_web_view_load_uri(view_, uri.c_str());
    ASSERT_TRUE(spin_until([&] { return loaded(view_, uri); })) << uri;
  }
  // Looks for a message dialog of ours among the toplevel windows.
  static GtkDialog* message_dialog() {
    // The returned list is new, but its windows carry no added reference, so only the list itself
    // is freed.
    GList* all = gtk_window_list_toplevels();
    GtkDialog* found = nullptr;
    // Only visible message dialogs count, and the last one listed wins. A dialog that is hidden
    // but not yet destroyed counts as gone.
    for (GList* it = all; it != nullptr; it = it->next) {
      if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
        found = GTK_DIALOG(it->data);
    }
    g_list_free(all);
    return found;
  }

  // Reads the whole log each time, so a search sees everything written since the suite began.
  static std::string log_text() { return test_read(*home_ / "shell.log"); }
  static std::string test_read(const std::filesystem::path& p) {
    // Binary mode keeps the bytes exactly as written, which matters for the byte-level log checks.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Shared by every test and never deleted; see the note in TearDownTestSuite.
  static inline RecordingShell* shell_ = nullptr;
  static inline std::filesystem::path* home_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

TEST_F(WebKitBridgeTest, OwnPageInvokesCommandsAndGetsRepliesOrErrorTexts) {
  struct Case {
    const char* call;
    const char* answer;
  };
  // Each answer is either the page-side JSON text of the reply or "ERR " plus the rejection. A
  // name absent from the table is refused with the same wording whatever its letter case.
  const Case cases[] = {
      {"get_current_progress", R"({"current":0,"total":0,"folder":"","is_running":false})"},
      {"no_such_command", "ERR command no_such_command not found"},
      {"Exit_app", "ERR command Exit_app not found"},
      // A server's Latin-1 byte: the rest of the reply still arrives.
      {"latin1_reply", "[\"Caf\xEF\xBF\xBD\",\"Work\"]"},
      // An answer the page could not read rejects instead of vanishing.
      {"not_json_reply", "ERR bridge: the reply could not be delivered"},
  };
  for (const auto& c : cases) {
    // The catch turns a rejection into text, so every case yields a comparable string.
    // JSON.stringify makes a resolved object match the expected JSON text exactly.
    auto got =
        run_js(view_, std::string("try { return JSON.stringify(await window.__qo.invoke(\"") +
                          c.call + "\", {})); } catch (e) { return \"ERR \" + e; }");
    ASSERT_TRUE(got.has_value()) << c.call;
    EXPECT_EQ(*got, c.answer) << c.call;
  }
  // The page sees only the generic rejection; the reason for it goes to the log.
  EXPECT_NE(log_text().find("the reply to invoke not_json_reply could not be delivered: not a "
                            "JSON text"),
            std::string::npos)
      << log_text();
}

TEST_F(WebKitBridgeTest, ACallThePageGivesUpOnIsCancelledInTheProgram) {
  struct Case {
    const char* name;
    const char* script;                        // starts a wait_for_cancel call and leaves it
    const char* answer;                        // what the script returns
    std::function<void(WebKitWebView*)> then;  // what happens to the page afterwards
  } cases[] = {
      {"its signal aborts: the command answers at once",
       "const stop = new AbortController();"
       "const answer = window.__qo.invoke(\"wait_for_cancel\", {}, { signal: stop.signal });"
       "stop.abort(); return await answer;",
       "cancelled", [](WebKitWebView*) {}},
      {"the page reloads",
       "window.__qo.invoke(\"wait_for_cancel\", {}).catch(() => {}); return \"started\";",
       "started", [](WebKitWebView* view) { webkit_web_view_reload(view); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open("qo-app://localhost/index.html");
    // The counters are static and keep counting across cases and tests. Each case therefore takes
    // a baseline and expects exactly one more start and one more cancellation.
    const int before = RecordingShell::cancelled_calls;
    const int started = RecordingShell::started_calls;
    // In the first case, the abort right after invoke must make the command itself see the stop
    // and answer "cancelled". In the second, the script returns while the call is still running.
    EXPECT_EQ(run_js(view_, c.script), c.answer);
    // Acting only after the task has started makes sure the abort or reload hits a running
    // command, not a call still being queued.
    ASSERT_TRUE(spin_until([&] { return RecordingShell::started_calls == started + 1; }));
    c.then(view_);
    // The command gives up on its own only after 120 s. Seeing the count rise within 60 s
    // therefore shows the cancellation arrived.
    EXPECT_TRUE(spin_until([&] { return RecordingShell::cancelled_calls == before + 1; }, 60));
    // Waits out the reload of the second case, so the next case's open() starts from a settled
    // page.
    EXPECT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view_); }));
  }
}

TEST_F(WebKitBridgeTest, OwnPagesRunNoInlineScript) {
  // What a message's HTML could carry into the page: an inline script and an event attribute.
  auto got = run_js(view_,
                    "const s = document.createElement(\"script\");"
                    "s.textContent = \"window.__inline = 1\"; document.body.appendChild(s);"
                    "const d = document.createElement(\"div\");"
                    "d.innerHTML = '<img src=\"/nope.png\" onerror=\"window.__attr = 1\">';"
                    "document.body.appendChild(d);"
                    "await new Promise((r) => setTimeout(r, 300));"
                    "return typeof window.__inline + \" \" + typeof window.__attr;");
  // Both stay undefined only if neither the added script element nor the onerror attribute ran.
  // The 300 ms pause gives the broken image time to fire its error event.
  EXPECT_EQ(got, "undefined undefined");
}

TEST_F(WebKitBridgeTest, ClosingMainFromItsPageOnlyHidesIt) {
  // The page's close button, the keep-in-tray choice, and close_splashscreen called from main
  // (shows main, then closes the caller): each leaves main hidden and the program running.
  for (const char* call :
       {"window.__qo.service(\"window.close\")", "window.__qo.invoke(\"minimize_to_tray\")",
        "window.__qo.invoke(\"close_splashscreen\")"}) {
    // The web view's toplevel is the main window, whose visibility each round watches.
    GtkWidget* main = gtk_widget_get_toplevel(GTK_WIDGET(view_));
    // Showing main first and waiting until it is visible ensures that the hide seen afterwards
    // comes from the call.
    ASSERT_TRUE(shell_->show_window("main", false).ok());
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(main) == TRUE; })) << call;
    // String(await …) turns a null result into "null", so each call must resolve with null and not
    // reject.
    EXPECT_EQ(run_js(view_, std::string("return String(await ") + call + ");"), "null") << call;
    EXPECT_TRUE(spin_until([&] { return gtk_widget_get_visible(main) == FALSE; })) << call;
    // Hidden is not destroyed: the shell still knows the main window.
    EXPECT_TRUE(shell_->has_window("main"));
  }
}

TEST_F(WebKitBridgeTest, OwnPageReceivesEmittedEvents) {
  // The listen call is awaited, so the subscription exists before the shell emits anything.
  auto ready = run_js(view_,
                      "window.__got = []; await window.__qo.listen(\"migration-progress\", "
                      "(e) => window.__got.push(e)); return \"listening\";");
  ASSERT_EQ(ready, "listening");
  // This event is emitted first and has no listener here. The exact array checked below shows it
  // did not reach the migration-progress listener.
  ASSERT_TRUE(shell_->emit("export-error", R"("not listened to")").ok());
  ASSERT_TRUE(shell_->emit("migration-progress", R"({"current":1,"total":2})").ok());
  std::optional<std::string> got;
  // Delivery is asynchronous, so the page's array is read repeatedly until it is non-empty.
  ASSERT_TRUE(spin_until([&] {
    got = run_js(view_, "return JSON.stringify(window.__got);");
    return got && *got != "[]";
  }));
  // The listener receives an object with the event name and the payload parsed from its JSON text.
  EXPECT_EQ(*got, R"([{"event":"migration-progress","payload":{"current":1,"total":2}}])");
}

TEST_F(WebKitBridgeTest, MessageDialogAnswersWhichButtonWasPressed) {
  struct Case {
    GtkResponseType response;
    const char* answer;
  };
  // OK gives true. Cancel and closing the dialog window both give false.
  for (const Case c : {Case{GTK_RESPONSE_OK, "true"}, Case{GTK_RESPONSE_CANCEL, "false"},
                       Case{GTK_RESPONSE_DELETE_EVENT, "false"}}) {
    std::optional<std::string> got;
    bool done = false;
    // The call waits for the dialog; the answer is awaited while the test presses a button.
    struct Pending {
      std::optional<std::string>* got;
      bool* done;
    } pending{&got, &done};
    // run_js cannot be used here, because it would spin until the answer while the answer needs a
    // button press first.
    webkit_web_view_call_async_javascript_function(
        view_,
        "return String(await window.__qo.service(\"dialog.message\", {title: \"Check\", "
        "message: \"Keep the program in the tray?\", buttons: \"okCancel\"}));",
        -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* src, GAsyncResult* res, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                              res, nullptr);
          // If the call failed, `got` stays empty and the comparison with the expected answer
          // fails.
          if (v != nullptr) {
            char* s = jsc_value_to_string(v);
            *p->got = s ? s : "";
            g_free(s);
            g_object_unref(v);
          }
          *p->done = true;
        },
        &pending);
    GtkDialog* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = message_dialog()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Check");
    // gtk_dialog_response emits the response a button press would, with the given code.
    gtk_dialog_response(dialog, c.response);
    ASSERT_TRUE(spin_until([&] { return done; }));
    EXPECT_EQ(got, c.answer);
    // The shell must also take the dialog down. Otherwise the next round's message_dialog() would
    // find the previous one.
    EXPECT_TRUE(spin_until([&] { return message_dialog() == nullptr; })) << "the dialog is gone";
  }
}

TEST_F(WebKitBridgeTest, FilesOnlyAtThePathTheSaveDialogReturned) {
  const std::string chosen = (*home_ / "queue.csv").string();
  const std::string other = (*home_ / "other.csv").string();
  // Passing the path through a JSON dump yields a valid JavaScript string literal, whatever quotes
  // or backslashes the path holds.
  auto write = [&](const std::string& path) {
    return run_js(view_,
                  "try { return String(await window.__qo.service(\"fs.writeTextFile\", "
                  "{path: " +
                      nlohmann::json(path).dump() +
                      ", contents: \"a,b\\n\"})); } catch (e) { return \"ERR \" + e; }");
  };
  // A write is refused until a save dialog has returned that exact path, and the refusal names the
  // path.
  EXPECT_EQ(write(chosen), "ERR file access refused: " + chosen) << "no dialog has chosen it yet";

  // The page asks for a save dialog; the user types the name and accepts.
  struct Pending {
    bool done = false;
    std::string path;
  } pending;
  // Uses the same non-waiting call as the message dialog, so the test can drive the chooser while
  // the page awaits.
  webkit_web_view_call_async_javascript_function(
      view_, "return String(await window.__qo.service(\"dialog.save\", {title: \"Save\"}));", -1,
      nullptr, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                            res, nullptr);
        if (v != nullptr) {
          char* s = jsc_value_to_string(v);
          p->path = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        p->done = true;
      },
      &pending);
  GtkWidget* chooser = nullptr;
  // Finds the chooser among the visible toplevels, as message_dialog does, but by its file-chooser
  // type.
  ASSERT_TRUE(spin_until([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it != nullptr; it = it->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
        chooser = GTK_WIDGET(it->data);
    }
    g_list_free(all);
    return chooser != nullptr;
  }));
  // Sets the folder and name as a user would type them, inside the temporary home.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), home_->c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "queue.csv");
  // The chooser takes the folder in the background; accept once it names the file.
  ASSERT_TRUE(spin_until([&] {
    // The returned string is newly allocated or null. It is compared with the full expected path
    // and then freed.
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
    bool ready = name != nullptr && chosen == name;
    g_free(name);
    return ready;
  }));
  // Accepting resolves the page's pending dialog.save call with the chosen path.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(spin_until([&] { return pending.done; }));
  EXPECT_EQ(pending.path, chosen);

  // After the dialog returned `chosen`, the same write that was refused earlier resolves with
  // null.
  EXPECT_EQ(write(chosen), "null");
  // Reading the file back through the bridge shows both that reads of the approved path are
  // allowed and that the write landed.
  EXPECT_EQ(run_js(view_, "return await window.__qo.service(\"fs.readTextFile\", {path: " +
                              nlohmann::json(chosen).dump() + "});"),
            "a,b\n");
  // Approval covers only the returned path. Another file in the same folder is still refused and
  // never created.
  EXPECT_EQ(write(other), "ERR file access refused: " + other);
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(WebKitBridgeTest, EventsArriveAsValidTextAndBrokenPayloadsAreLoggedNotDropped) {
  auto ready = run_js(view_,
                      "window.__ev = []; await window.__qo.listen(\"export-error\", "
                      "(e) => window.__ev.push(e.payload)); return \"listening\";");
  ASSERT_EQ(ready, "listening");
  // emit refuses a payload that is not JSON text and returns this error. The check at the end
  // shows the same text is also logged.
  auto broken = shell_->emit("export-error", "{\"not\": json");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(),
            "the event export-error could not be delivered: its payload is not a JSON text");
  // A JSON string payload carrying a byte that is not valid UTF-8. The page must still get the
  // message, with only that byte replaced.
  ASSERT_TRUE(shell_->emit("export-error", "\"Failed to migrate: Caf\xE9\"").ok());
  std::optional<std::string> got;
  ASSERT_TRUE(spin_until([&] {
    got = run_js(view_, "return JSON.stringify(window.__ev);");
    return got && *got != "[]";
  }));
  // Only the second emit reached the page; the refused one added nothing.
  EXPECT_EQ(*got, "[\"Failed to migrate: Caf\xEF\xBF\xBD\"]");
  EXPECT_NE(log_text().find("the event export-error could not be delivered: its payload is not a "
                            "JSON text"),
            std::string::npos);
}

TEST_F(WebKitBridgeTest, OutsideAddressesNeverShowInTheWindowFollowedLinksGoToTheDesktop) {
  // The local server counts requests, so the test can tell whether the web view ever fetched the
  // outside page.
  httplib::Server server;
  std::atomic<int> requests{0};
  server.Get("/probe.html", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("<!DOCTYPE html><title>elsewhere</title><p>a page from the web</p>",
                    "text/html");
    res.set_header("Connection", "close");
  });
  // Picks a free port and returns it, or a non-positive value when binding fails.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks, so it runs on its own thread; stop() below ends it before join.
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string outside = "http://127.0.0.1:" + std::to_string(port) + "/probe.html";
  // The shell is shared across tests, so addresses recorded earlier are cleared.
  shell_->opened.clear();

  // Loaded by the program itself: refused, and nothing is handed over.
  webkit_web_view_load_uri(view_, outside.c_str());
  // Followed by the user: a web link, a link into a new window, a mail link. A script's own
  // window.open (no user action) opens nothing and goes nowhere.
  const std::string link = outside + "?link";
  const std::string blank = "https://example.org/help";
  const std::string mail = "mailto:support@example.org";
  // The script's window.open has no user action and must produce nothing. Each of the three
  // followed links must reach open_url, in order.
  auto clicked =
      run_js(view_,
             "const follow = (href, target) => { const a = document.createElement(\"a\");"
             "a.href = href; if (target) a.target = target; document.body.appendChild(a);"
             "a.click(); a.remove(); };"
             "window.open(\"https://example.org/popup\");"
             "follow(" +
                 nlohmann::json(link).dump() + "); follow(" + nlohmann::json(blank).dump() +
                 ", \"_blank\"); follow(" + nlohmann::json(mail).dump() + "); return \"clicked\";");
  EXPECT_EQ(clicked, "clicked");
  // Waits for at least three addresses. Exact equality is checked later, so an extra one, from
  // window.open or from the program's own load, would fail.
  EXPECT_TRUE(spin_until([&] { return shell_->opened.size() >= 3; }, 15));
  // Give a wrongly accepted navigation the time to show.
  spin_until([] { return false; }, 1);
  server.stop();
  serving.join();

  EXPECT_EQ(shell_->opened, (std::vector<std::string>{link, blank, mail}));
  // Zero requests means neither the program's load nor the followed link to the same server
  // fetched anything into the window.
  EXPECT_EQ(requests.load(), 0) << "an outside page was fetched into the window";
  // The window stays on its own page, and the bridge object is still present there.
  EXPECT_STREQ(webkit_web_view_get_uri(view_), "qo-app://localhost/index.html");
  EXPECT_EQ(run_js(view_, "return typeof window.__qo;"), "object");
  GList* all = gtk_window_list_toplevels();
  int web_windows = 0;
  // Counts toplevels whose direct child is a web view. Two means no link or window.open created a
  // new web window.
  for (GList* it = all; it != nullptr; it = it->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) ++web_windows;
  }
  g_list_free(all);
  EXPECT_EQ(web_windows, 2) << "only main and splash";
  EXPECT_NE(log_text().find("the window refused to show an address outside its pages (http)"),
            std::string::npos);
}

TEST_F(WebKitBridgeTest, SubframesOfOurOwnPagesGetNoBridge) {
  // A frame of our own origin and an inline document: both could be reached from the page, so
  // the bridge and its session value must be in the top frame alone.
  auto got = run_js(
      view_,
      "const probe = (w) => typeof w.__qo + \" \" + typeof (w.webkit && w.webkit.messageHandlers "
      "&& w.webkit.messageHandlers.qo);"
      "const load = (f) => new Promise((r) => { f.onload = r; document.body.appendChild(f); });"
      "const own = document.createElement(\"iframe\"); own.src = \"splash.html\"; await load(own);"
      "const inline = document.createElement(\"iframe\"); inline.srcdoc = \"<p>x</p>\";"
      "await load(inline);"
      "const out = [probe(window), probe(own.contentWindow), probe(inline.contentWindow)];"
      "own.remove(); inline.remove(); return out.join(\" | \");");
  // Only the top frame has both; neither the same-origin frame nor the inline document has either.
  EXPECT_EQ(got, "object undefined | undefined undefined | undefined undefined");
}

}  // namespace
}  // namespace qo
