// The converter's start, its watcher and the lines written to it, against scripted fake converters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>

#include "export/export_run.h"
#include "export_test_support.h"

namespace qo {
namespace {

using nlohmann::json;
using test::FakeConverter;
using test::RecordingApp;

TEST(ConverterStart, Failures) {
  struct Case {
    const char* what;
    const char* steps;  // JSON text
    std::string want;
  };
  // Before the ready line, plain text, JSON that is not an object, warnings and stderr lines are
  // passed over. The first error line fails the start with its message, or with Unknown binary
  // error when the message is missing or not text. An exit or kill before ready reports the status
  // as Some(code) or None.
  const Case cases[] = {
      {"error line before ready (after noise, a warning and stderr text)",
       R"([["out", "converting..."], ["out", "[1,2]"],
           ["out", "{\"status\":\"warning\",\"message\":\"w\"}"], ["err", "error: early"],
           ["out", "{\"status\":\"error\",\"message\":\"license missing\"}"],
           ["exit", 0]])",
       "Sidecar failed to start: license missing"},
      {"error line without a message", R"([["out", "{\"status\":\"error\"}"], ["exit", 0]])",
       "Sidecar failed to start: Unknown binary error"},
      {"error line whose message is a number",
       R"([["out", "{\"status\":\"error\",\"message\":5}"], ["exit", 0]])",
       "Sidecar failed to start: Unknown binary error"},
      {"exit before ready", R"([["out", "no status"], ["exit", 2]])",
       "Sidecar failed to start: Sidecar terminated early with status: Some(2)"},
      {"killed before ready", R"([["kill", 9]])",
       "Sidecar failed to start: Sidecar terminated early with status: None"},
  };
  for (const Case& c : cases) {
    // FakeConverter plays the steps as the converter program: out and err write a line to that
    // stream, and exit and kill end it.
    FakeConverter converter(json::parse(c.steps));
    RecordingApp app;
    auto started = start_converter(&app, converter.settings());
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error(), c.want) << c.what;
    // A failed start sends nothing to the app.
    EXPECT_TRUE(app.events().empty()) << c.what;
  }
}

TEST(ConverterStart, ProgramThatCannotRun) {
  FakeConverter beside(json::array());
  // With no program beside the fake's folder, the start falls back to the libexec folder under
  // that folder's parent, and the error names that path.
  std::filesystem::remove(beside.dir() / "email-converter");
  const auto libexec = beside.dir().parent_path() / "libexec" / "quorvane-ostrevan";
  auto missing = start_converter(nullptr, beside.settings());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to spawn binary: " + (libexec / "email-converter").string() +
                                 ": No such file or directory");

  // A file that exists beside the folder but is not executable is still chosen over the fallback,
  // so the spawn fails with Permission denied.
  std::ofstream(beside.dir() / "email-converter") << "not a program\n";
  auto not_executable = start_converter(nullptr, beside.settings());
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(),
            "Failed to spawn binary: " + (beside.dir() / "email-converter").string() +
                ": Permission denied");

  // Without the program's own path, no candidate path can be formed at all.
  auto unknown = start_converter(nullptr, ConverterSettings{std::nullopt});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Failed to resolve binary: the program's own path is unknown");
}

TEST(ConverterStart, NoReadyLineEndsTheConverter) {
  FakeConverter converter(json::parse(R"([["out", "still loading"], ["hang"]])"));
  // The one-second wait is passed through the settings; the fake hangs after one noise line.
  auto started = start_converter(nullptr, converter.settings(std::chrono::seconds(1)));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Sidecar failed to start: no ready line within 1 s");
  // No process started from the converter's folder is left.
  auto converter_running = [&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string cmdline = test::read_file(entry.path() / "cmdline");
      if (cmdline.find(converter.dir().string()) != std::string::npos) return true;
    }
    return false;
  };
  // eventually retries, since the ended process may take a moment to disappear.
  EXPECT_TRUE(test::eventually([&] { return !converter_running(); }));
}

TEST(ConverterStart, ReadyAfterNoiseAndNoDescriptorOfOursInherited) {
  // Opened without O_CLOEXEC, so it would reach the child unless start_converter keeps it out.
  const int ours = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(ours, 0);
  // The fds step records the child's open descriptors. The noise, warning and stderr before ready
  // must not become events, and the sleep makes the start wait for the late ready line.
  FakeConverter converter(json::parse(R"([["fds"], ["out", "loading"],
      ["out", "{\"status\":\"progress\"}"],
      ["out", "{\"status\":\"warning\",\"message\":\"before ready\"}"],
      ["err", "error: before ready"], ["sleep", 0.3], ["out", "{\"status\":\"ready\"}"],
      ["record"]])"));
  RecordingApp app;
  auto started = start_converter(&app, converter.settings());
  ::close(ours);
  ASSERT_TRUE(started) << started.error();
  std::shared_future<void> watcher = started->watcher_done;
  { StartedConverter drop = std::move(started).value(); }  // closes the converter's input
  ASSERT_EQ(watcher.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(converter.input_closed());
  EXPECT_TRUE(app.events().empty());
  std::string fds = test::read_file(converter.dir() / "fds");
  EXPECT_EQ(fds.find(std::to_string(ours) + "\n"), std::string::npos) << fds;
  // Descriptor 0 is still open in the child, so keeping our descriptor out did not take its
  // standard input.
  EXPECT_NE(fds.find("0\n"), std::string::npos) << fds;
}

TEST(ConverterWatcher, EventsAfterReady) {
  struct Case {
    const char* what;
    const char* steps;              // JSON text
    std::vector<std::string> want;  // in any order: the two output streams race
  };
  // After ready, a warning's message gets a Warning: prefix, or a stock text when it has none. An
  // error's message is passed as it stands, or Unknown error when missing. A second ready and
  // plain text are ignored. Stderr lines count when they hold lowercase error, Fatal or Exception,
  // but not a capital Error. Exit 0 reports nothing.
  const Case cases[] = {
      {"status lines, stderr lines and an exit code",
       R"([["out", "{\"status\":\"warning\",\"message\":\"odd date\"}"],
           ["out", "{\"status\":\"warning\"}"], ["out", "{\"status\":\"error\"}"],
           ["out", "{\"status\":\"error\",\"message\":\"cannot write file\"}"],
           ["out", "{\"status\":\"ready\"}"], ["out", "plain text"],
           ["err", "Error: only a capital E"], ["err", "an error occurred"],
           ["err", "Fatal: disk"], ["err", "Exception in thread"], ["exit", 3]])",
       {"Warning: odd date", "Warning: Warning message", "Unknown error", "cannot write file",
        "an error occurred", "Fatal: disk", "Exception in thread",
        "Sidecar process terminated unexpectedly with status: code: Some(3), signal: None"}},
      {"a clean exit", R"([["exit", 0]])", {}},
      {"a signal",
       R"([["kill", 9]])",
       {"Sidecar process terminated unexpectedly with status: code: None, signal: Some(9)"}},
  };
  for (const Case& c : cases) {
    // Every case first reaches ready and waits for one input line, so all its steps run after the
    // watcher has taken over.
    json steps = json::parse(R"([["out", "{\"status\":\"ready\"}"], ["read_line"]])");
    for (const auto& step : json::parse(c.steps)) steps.push_back(step);
    FakeConverter converter(steps);
    RecordingApp app;
    auto started = start_converter(&app, converter.settings());
    ASSERT_TRUE(started) << c.what << ": " << started.error();
    // This line releases the read_line step.
    ASSERT_TRUE(started->process.write_all("{}\n"));
    ASSERT_EQ(started->watcher_done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::vector<std::string> got = export_errors(app), want = c.want;
    // Sorted because stdout and stderr are read separately and their events arrive in any order.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST(ConverterInput, ConverterThatDiesMidRun) {
  FakeConverter converter(json::parse(
      R"([["out", "{\"status\":\"ready\"}"], ["read_line"], ["read_line"], ["exit", 4]])"));
  RecordingApp app;
  auto started = start_converter(&app, converter.settings());
  ASSERT_TRUE(started) << started.error();
  auto watcher = started->watcher_done;
  // The process moves into a shared child, so the forward function and the direct writes below use
  // the same pipe.
  auto child = std::make_shared<ConverterChild>(std::move(started->process));
  ProgressManager progress;
  ExportMessageFn forward = forward_message_to_converter(&app, child, progress);
  write_converter_line(*child, "{}\n");
  // forward reports progress and writes the convert line for the message.
  forward(1, 3, "INBOX", "first");
  ASSERT_EQ(watcher.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Writing to the ended converter neither fails the run nor ends this program.
  forward(2, 3, "INBOX", std::string(200000, 'x'));
  // Progress is still reported for messages the converter never read.
  forward(3, 3, "Sent", "third");
  write_converter_line(*child, kConverterDoneLine);

  // Only the setup line and the first convert line arrived; the later writes and the done line
  // were dropped.
  EXPECT_EQ(converter.received(),
            (std::vector<std::string>{"{}\n", converter_convert_line("first", "INBOX")}));
  EXPECT_EQ(
      app.payloads("migration-progress"),
      (std::vector<std::string>{R"({"current":1,"total":3,"folder":"INBOX","is_running":true})",
                                R"({"current":2,"total":3,"folder":"INBOX","is_running":true})",
                                R"({"current":3,"total":3,"folder":"Sent","is_running":true})"}));
  // The dead converter yields one error, from its exit, and none for the failed writes.
  EXPECT_EQ(
      export_errors(app),
      (std::vector<std::string>{
          "Sidecar process terminated unexpectedly with status: code: Some(4), signal: None"}));
}

// The convert line is written a part at a time; whatever the size, and in doubt or not, the
// converter reads the same line as converter_convert_line makes.
TEST(ConverterInput, ConvertLinesArriveWholeAtEverySize) {
  // This fake records every input line until its input closes.
  FakeConverter converter(test::recording_converter());
  auto started = start_converter(nullptr, converter.settings());
  ASSERT_TRUE(started) << started.error();
  auto child = std::make_shared<ConverterChild>(std::move(started->process));
  // The folder holds a quote, a backslash, a slash and a two-byte UTF-8 letter.
  const std::string folder = "Work/\"Caf\xC3\xA9\"\\";
  std::vector<std::string> want;
  // The sizes include zero, a few bytes, values just below, at and above 49152, and one much
  // larger.
  for (size_t size : {0, 1, 2, 3, 49151, 49152, 49153, 200002}) {
    std::string message(size, '\0');
    // For sizes of 256 and more, the pattern covers all 256 byte values, NUL included, since 131
    // is odd.
    for (size_t i = 0; i < size; ++i) message[i] = static_cast<char>((i * 131 + size) % 256);
    // Odd sizes are sent in doubt, so both forms of the line are checked.
    const bool in_doubt = size % 2 == 1;
    write_converter_convert(*child, message, folder, in_doubt);
    want.push_back(converter_convert_line(message, folder, in_doubt));
  }
  // Releasing the last reference closes the converter's input, which input_closed then sees.
  child.reset();
  ASSERT_TRUE(test::eventually([&] { return converter.input_closed(); }));
  EXPECT_EQ(converter.received(), want);
}

TEST(ConverterInput, StopReleasesAWriteTheConverterDoesNotTake) {
  // The converter reads nothing for 15 s; a stop releases the blocked write well before that.
  FakeConverter converter(
      json::parse(R"([["out", "{\"status\":\"ready\"}"], ["sleep", 15], ["record"]])"));
  auto started = start_converter(nullptr, converter.settings());
  ASSERT_TRUE(started) << started.error();
  auto control = std::make_shared<ControlByte>();
  // The child is given a predicate that reads this control byte; setting Stopped below is what
  // releases the blocked write.
  auto child = std::make_shared<ConverterChild>(
      std::move(started->process), [control] { return control->get() == Control::Stopped; });
  auto writing = std::async(std::launch::async, [child] {
    // A 4 MiB line is far more than a pipe holds, so the write blocks while the fake sleeps.
    write_converter_line(*child, std::string(4 << 20, 'x') + "\n");
  });
  // Half a second later the write must still be blocked.
  EXPECT_EQ(writing.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  control->set(Control::Stopped);
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(12)), std::future_status::ready);
  // The fake has not reached its record step yet, so nothing has been received.
  EXPECT_FALSE(std::filesystem::exists(converter.dir() / "received"));
  // Nothing follows a cut line.
  write_converter_line(*child, kConverterDoneLine);
  child.reset();
  ASSERT_TRUE(test::eventually([&] { return converter.input_closed(); }, std::chrono::seconds(30)));
  // One record, ending in x without a newline: the part of the cut line that was written, with no
  // done line after it.
  EXPECT_EQ(converter.received().size(), 1u);
  EXPECT_EQ(converter.received()[0].back(), 'x');
}

}  // namespace
}  // namespace qo
