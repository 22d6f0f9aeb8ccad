// The export loop over IMAP against a scripted peer, for what a real server will not do on cue:
// a body fetch that breaks off or is refused while earlier messages are already on their way, and
// a stop while the server holds back an answer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "export/export_run.h"
#include "export_test_support.h"
#include "scripted_imap.h"

namespace qo {
namespace {

using test::ScriptedImapServer;
using S = ScriptedImapServer;

std::string message(int i) {
  return "From: a@example.org\r\nSubject: m" + std::to_string(i) + "\r\n\r\nbody " +
         std::string(static_cast<size_t>(i) * 7, 'x') + "\r\n";
}

std::string fetch_response(int uid, const std::string& bytes) {
  return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" +
         std::to_string(bytes.size()) + "}\r\n" + bytes + ")\r\n";
}

// Login, the hierarchy delimiter (LIST "" ""), the count (EXAMINE, UID SEARCH answering UIDs
// 1..n) and the EXAMINE before the bodies.
std::vector<S::Step> counted(int n, std::vector<S::Step> rest) {
  std::string found = "* SEARCH";
  for (int uid = 1; uid <= n; ++uid) found += " " + std::to_string(uid);
  std::vector<S::Step> steps = {
      S::send("* OK ready\r\n"),
      S::line(),
      S::send("a1 OK\r\n"),
      S::line(),
      S::send("* LIST (\\Noselect) \"/\" \"\"\r\na2 OK\r\n"),
      S::line(),
      S::send("* " + std::to_string(n) + " EXISTS\r\na3 OK [READ-ONLY] done\r\n"),
      S::line(),
      S::send(found + "\r\na4 OK\r\n"),
      S::line(),
      S::send("* " + std::to_string(n) + " EXISTS\r\na5 OK [READ-ONLY] done\r\n")};
  for (auto& s : rest) steps.push_back(std::move(s));
  return steps;
}

TEST(ExportWire, ABodyFetchThatFailsEndsTheRunWithWhatCameWhole) {
  std::string first_chunk;
  for (int uid = 1; uid <= 50; ++uid) first_chunk += fetch_response(uid, message(uid));
  const std::string second = message(2);
  struct Case {
    const char* what;
    std::vector<S::Step> script;
    size_t want_converted;
    std::string want_error;
    std::vector<std::string> want_fetches;  // the commands after the second EXAMINE
  };
  const Case cases[] = {
      {"the connection drops inside the second message's literal",
       counted(3, {S::line(),
                   S::send(fetch_response(1, message(1)) + "* 2 FETCH (UID 2 BODY[] {" +
                           std::to_string(second.size()) + "}\r\n" +
                           second.substr(0, second.size() / 2)),
                   S::close()}),
       1,
       "Connection Lost",
       {"a6 UID FETCH 1:3 (UID BODY.PEEK[])"}},
      // Both chunks are asked for before the first answer is read.
      {"the second chunk is refused after the first came whole",
       counted(51, {S::line(), S::line(), S::send(first_chunk + "a6 OK\r\na7 NO gone away\r\n"),
                    S::close()}),
       50,
       "No Response: gone away",
       {"a6 UID FETCH 1:50 (UID BODY.PEEK[])", "a7 UID FETCH 51 (UID BODY.PEEK[])"}},
  };
  for (const Case& c : cases) {
    ScriptedImapServer server(c.script);
    test::FakeConverter converter(test::recording_converter());
    test::RecordingApp app;
    ProgressManager progress;
    FilterSettings filters;
    filters.naming_convention = "Original";
    Status st = export_with_converter(&app, server.account(), {"INBOX"}, "eml", "/out/x", filters,
                                      std::make_shared<ControlByte>(), progress,
                                      ExportOptions{converter.settings()});
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error(), c.want_error) << c.what;
    ASSERT_TRUE(test::eventually([&] { return converter.input_closed(); })) << c.what;

    // The init line and every message that came whole, each once and in order; no cut message
    // and no done line.
    std::vector<std::string> want_lines = {converter_init_line("eml", "/out/x", filters)};
    for (size_t i = 1; i <= c.want_converted; ++i)
      want_lines.push_back(converter_convert_line(message(static_cast<int>(i)), "INBOX"));
    EXPECT_EQ(converter.received(), want_lines) << c.what;
    EXPECT_EQ(app.payloads("migration-progress").size(), c.want_converted) << c.what;
    EXPECT_FALSE(progress.progress->get().is_running) << c.what;

    std::vector<std::string> lines = server.received_lines();
    ASSERT_GE(lines.size(), 5u) << c.what;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), c.want_fetches) << c.what;
  }
}

// 151 messages are four chunks: three go out before any answer is read, the fourth once the first
// was taken. A stop while the client waits on the second ends the run at once, as a success, with
// the first chunk's messages converted (and completed) and no command after the fourth chunk.
TEST(ExportWire, ChunksRunThreeAheadAndAStopWhileWaitingEndsTheRun) {
  std::string first_chunk;
  for (int uid = 1; uid <= 50; ++uid) first_chunk += fetch_response(uid, message(uid));
  ScriptedImapServer server(
      counted(151, {S::line(), S::line(), S::line(), S::send(first_chunk + "a6 OK\r\n"), S::line(),
                    S::silence()}));
  test::FakeConverter converter(test::recording_converter());
  test::RecordingApp app;
  ProgressManager progress;
  FilterSettings filters;
  filters.naming_convention = "Original";
  auto control = std::make_shared<ControlByte>();
  Status st;
  std::thread run([&] {
    st = export_with_converter(&app, server.account(), {"INBOX"}, "eml", "/out/x", filters, control,
                               progress, ExportOptions{converter.settings()});
  });
  const bool silent = server.wait_for_silence();
  control->set(Control::Stopped);
  run.join();
  ASSERT_TRUE(silent);
  EXPECT_TRUE(st) << st.error();
  EXPECT_TRUE(server.client_closed_in_silence());

  std::vector<std::string> lines = server.received_lines();
  ASSERT_GE(lines.size(), 5u);
  const std::vector<std::string> want_fetches = {
      "a6 UID FETCH 1:50 (UID BODY.PEEK[])", "a7 UID FETCH 51:100 (UID BODY.PEEK[])",
      "a8 UID FETCH 101:150 (UID BODY.PEEK[])", "a9 UID FETCH 151 (UID BODY.PEEK[])"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), want_fetches);
  ASSERT_TRUE(test::eventually([&] { return converter.input_closed(); }));
  std::vector<std::string> want_lines = {converter_init_line("eml", "/out/x", filters)};
  for (int i = 1; i <= 50; ++i) want_lines.push_back(converter_convert_line(message(i), "INBOX"));
  want_lines.push_back("{\"action\": \"done\"}\n");  // a stopped export keeps what it wrote
  std::vector<std::string> got = converter.received();
  EXPECT_EQ(got.size(), want_lines.size());
  EXPECT_TRUE(got == want_lines);  // (not printed: pages of Base64)
}

// The attachment filter decides from the whole of what a message's responses carry: a flag
// change that comes before a message's header and structure does not stand for them.
TEST(ExportWire, TheHeaderPassTakesAMessageWholeAcrossItsResponses) {
  const std::string plain = R"(("text" "plain" NIL NIL NIL "7bit" 4 1))";
  const std::string with_file =
      R"((("text" "plain" NIL NIL NIL "7bit" 4 1)("application" "pdf" ("name" "a.pdf") NIL NIL )"
      R"("base64" 8 NIL ("attachment" ("filename" "a.pdf")) NIL) "mixed" ("boundary" "b")))";
  auto inspected = [](int uid, const std::string& structure) {
    const std::string header =
        "From: a@example.org\r\nSubject: m" + std::to_string(uid) + "\r\n\r\n";
    return "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[HEADER] {" +
           std::to_string(header.size()) + "}\r\n" + header + " BODYSTRUCTURE " + structure +
           ")\r\n";
  };
  ScriptedImapServer server(
      counted(2, {S::line(),
                  S::send("* 2 FETCH (UID 2 FLAGS (\\Seen))\r\n" + inspected(1, plain) +
                          inspected(2, with_file) + "a6 OK\r\n"),
                  S::line(), S::send(fetch_response(1, message(1)) + "a7 OK\r\n"), S::line(),
                  S::send("* BYE\r\na8 OK\r\n")}));
  test::FakeConverter converter(test::recording_converter());
  test::RecordingApp app;
  ProgressManager progress;
  FilterSettings filters;
  filters.naming_convention = "Original";
  filters.exclude_attachments = true;
  Status st = export_with_converter(&app, server.account(), {"INBOX"}, "eml", "/out/x", filters,
                                    std::make_shared<ControlByte>(), progress,
                                    ExportOptions{converter.settings()});
  ASSERT_TRUE(st) << st.error();
  std::vector<std::string> lines = server.received_lines();
  const std::vector<std::string> want_rest = {
      "a6 UID FETCH 1:2 (UID BODY.PEEK[HEADER] BODYSTRUCTURE)", "a7 UID FETCH 1 (UID BODY.PEEK[])",
      "a8 LOGOUT"};
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), want_rest);
  ASSERT_TRUE(test::eventually([&] { return converter.input_closed(); }));
  std::vector<std::string> got = converter.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], converter_convert_line(message(1), "INBOX"));
}

}  // namespace
}  // namespace qo
