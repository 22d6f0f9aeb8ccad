/*
 * Exercises the window commands through a Dispatcher with a HeadlessApp, which records window
 * visibility, exit requests and shown messages. Each test sends a command in the name of a calling
 * window through the call helper and then checks the reply text and the app's recorded state. The
 * log-folder tests put a shell script named xdg-open at the front of PATH and point XDG_DATA_HOME
 * at a temporary folder, so the opener's arguments and exit code are under the test's control.
 * Because the opener runs as its own process, those tests poll with a bounded wait for its output
 * file or for the app's first message.
 */
#include "app_shell/window_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "app_shell/dispatcher.h"
#include "app_shell/headless_app.h"
#include "test_support.h"

namespace qo {
namespace {

using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;

// Turns the reply into "OK <value>" or "ERR <error>" so a case can be checked with one string
// compare; "<no answer>" is left when the callback never runs.
std::string call(Dispatcher& d, const std::string& name, const std::string& window) {
  std::string out = "<no answer>";
  int answers = 0;
  d.invoke(name, json::object(), window, [&](Result<std::string> r) {
    ++answers;
    out = r.ok() ? "OK " + r.value() : "ERR " + r.error();
  });
  // The callback writes to locals of this frame by reference, so it has to run before invoke
  // returns; a reply that came later, or twice, would fail here.
  EXPECT_EQ(answers, 1) << name << ": window commands answer at once, exactly once";
  return out;
}

class WindowCommandsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order (app_, ctx_, d_), and the app pointer is set in the
  // body, after d_ has been built from ctx_.
  WindowCommandsTest() : d_(window_commands(), ctx_) { ctx_.app = &app_; }
  HeadlessApp app_;
  AppContext ctx_;
  Dispatcher d_;
};

TEST_F(WindowCommandsTest, WindowOperationsOnTheCallingWindow) {
  struct Case {
    const char* command;
    const char* window;
    bool main_visible;
    bool splash_visible;
  };
  const Case cases[] = {
      {"minimize_to_tray", "splash", false, false},   // hides the caller, nothing else
      {"close_splashscreen", "splash", true, false},  // shows main, closes (hides) splash
      {"close_splashscreen", "main", false, true},    // shows main, then closes it again
      {"minimize_to_tray", "main", false, true},
  };
  // Each case builds its own app, context and dispatcher, so visibility left by one case cannot
  // change what the next case sees.
  for (const auto& c : cases) {
    HeadlessApp app;
    AppContext ctx;
    ctx.app = &app;
    Dispatcher d(window_commands(), ctx);
    EXPECT_EQ(call(d, c.command, c.window), "OK null");
    EXPECT_EQ(app.window_visible("main"), c.main_visible) << c.command << " from " << c.window;
    EXPECT_EQ(app.window_visible("splash"), c.splash_visible) << c.command << " from " << c.window;
    EXPECT_FALSE(app.exit_requested());
  }
}

TEST_F(WindowCommandsTest, ExitAppAnswersNullAndAsksForExitCodeZero) {
  EXPECT_EQ(call(d_, "exit_app", "main"), "OK null");
  EXPECT_TRUE(app_.exit_requested());
  EXPECT_EQ(app_.exit_code(), 0);
}

TEST_F(WindowCommandsTest, OpenLogFolderStartsTheFileManagerWithTheFolderAsItIs) {
  TempDir tmp;
  // A stand-in file manager that records its arguments.
  auto bin = tmp.path() / "bin";
  // The stub writes its argument count and first argument, one per line, to "$0.args", that is,
  // bin/xdg-open.args beside the script.
  test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$0.args\"\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  // PATH holds only the stub's folder, so the command can find no other xdg-open.
  ScopedEnv path("PATH", bin.string());
  ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());

  EXPECT_EQ(call(d_, "open_log_folder", "main"), "OK null");
  auto args_file = bin / "xdg-open.args";
  // The opener may finish after the reply has come back, so this waits at most 200 × 25 ms = 5 s
  // for its output file.
  for (int i = 0; i < 200 && !std::filesystem::exists(args_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto logs = tmp.path() / "data" / "com.quorvane.ostrevan" / "logs";
  // "1\n" plus the path means exactly one argument, the logs folder under XDG_DATA_HOME, passed as
  // it is.
  EXPECT_EQ(test::read_file(args_file), "1\n" + logs.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(logs)) << "the folder is not created";
  EXPECT_TRUE(app_.messages().empty()) << "opened: no message";
}

// Waits (bounded) for the first message of `app`.
std::string first_message(const HeadlessApp& app) {
  // Waits at most 800 × 25 ms = 20 s, because the message can arrive after the reply.
  for (int i = 0; i < 800 && app.messages().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return app.messages().empty() ? "<no message>" : app.messages().front();
}

TEST_F(WindowCommandsTest, OpenLogFolderShowsThePathWhenNoFileManagerOpensIt) {
  TempDir tmp;
  const auto logs = tmp.path() / "com.quorvane.ostrevan" / "logs";
  const std::string shown =
      "Log folder: " + std::string(kLogFolderNotOpened) + "\n" + logs.string();
  ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
  {
    // No opener at all: the start error is the reply, and the path is shown.
    HeadlessApp app;
    AppContext ctx;
    ctx.app = &app;
    Dispatcher d(window_commands(), ctx);
    // The folder named "empty" is never created, so PATH search fails, and the start error becomes
    // the reply text.
    ScopedEnv path("PATH", (tmp.path() / "empty").string());
    EXPECT_EQ(call(d, "open_log_folder", "main"),
              "ERR failed to start xdg-open: No such file or directory");
    EXPECT_EQ(first_message(app), shown);
  }
  {
    // An opener that finds no program for folders (xdg-open's code 3): null, then the path.
    HeadlessApp app;
    AppContext ctx;
    ctx.app = &app;
    Dispatcher d(window_commands(), ctx);
    auto bin = tmp.path() / "bin";
    test::write_file(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    ScopedEnv path("PATH", bin.string());
    EXPECT_EQ(call(d, "open_log_folder", "main"), "OK null");
    EXPECT_EQ(first_message(app), shown);
  }
}

TEST_F(WindowCommandsTest, OpenLogFolderIsQuietWithoutAFolder) {
  {
    // With both XDG_DATA_HOME and HOME unset there is no folder to show, so the command answers
    // null and adds no message.
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(call(d_, "open_log_folder", "main"), "OK null");
    EXPECT_TRUE(app_.messages().empty());
  }
}

}  // namespace
}  // namespace qo
