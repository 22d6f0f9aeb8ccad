// The IMAP route of the browsing commands against a scripted peer: the exact commands sent, and
// answers a real server will not give on cue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browsing/browsing_reads.h"
#include "browsing_test_support.h"
#include "scripted_imap.h"

namespace qo {
namespace {

using nlohmann::json;
using test::ScriptedImapServer;
using S = ScriptedImapServer;

// Starts each script after a finished login: the greeting, then the LOGIN line read and answered
// "a1 OK", so the next command the client sends is tagged a2.
std::vector<S::Step> logged_in(std::vector<S::Step> rest) {
  std::vector<S::Step> steps = {S::send("* OK ready\r\n"), S::line(), S::send("a1 OK\r\n")};
  for (auto& s : rest) steps.push_back(std::move(s));
  return steps;
}

json args_for(ScriptedImapServer& server, json extra) {
  json a = {{"server", "127.0.0.1"},
            {"port", server.port()},
            {"user", "user"},
            {"pass", "pass"},
            {"useSsl", false}};
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

// Frames `bytes` as an IMAP literal, counting bytes: literal("PNG") gives "{3}\r\nPNG".
std::string literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// A multipart message whose text part is "hello" and whose image part's body is the three bytes
// "PNG", which is why the details reply expects size 3 for dot.png.
const std::string kMessage =
    "Subject: x\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nhello\r\n"
    "--b\r\nContent-Type: image/png; name=dot.png\r\n\r\nPNG\r\n--b--\r\n";

// The FETCH for message 2 carries only FLAGS and comes before the wanted message 3, and an
// untagged BYE comes before the tagged LOGOUT reply. Neither may change the answer, and the quoted
// folder name must reach EXAMINE escaped.
TEST(BrowsingWire, DetailsExamineAndPeekAndSkipUnsolicitedResponses) {
  ScriptedImapServer server(logged_in({
      S::line(),
      S::send("* 3 EXISTS\r\na2 OK [READ-ONLY] done\r\n"),
      S::line(),
      S::send("* 2 FETCH (FLAGS (\\Seen))\r\n* 3 FETCH (UID 7 BODY[] " + literal(kMessage) +
              ")\r\na3 OK done\r\n"),
      S::line(),
      S::send("* BYE\r\na4 OK bye\r\n"),
  }));
  auto reply = test::run_browsing("fetch_email_details",
                                  args_for(server, {{"folder", "In \"box\""}, {"uid", "7"}}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json::parse(*reply),
            json::parse(R"({"body_html":null,"body_text":"hello","attachments":)"
                        R"([{"filename":"dot.png","mime_type":"image/png","size":3}]})"));
  auto lines = server.received_lines();
  // LOGIN, EXAMINE, UID FETCH and LOGOUT: EXAMINE and BODY.PEEK open the folder read-only and
  // leave the message's flags as they were.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "a2 EXAMINE \"In \\\"box\\\"\"");
  EXPECT_EQ(lines[2], "a3 UID FETCH 7 (BODY.PEEK[])");
  EXPECT_EQ(lines[3], "a4 LOGOUT");
}

// Every browsing read, scripted from after the login up to its LOGOUT.
struct Read {
  const char* command;
  json extra;
  std::vector<S::Step> work;
};

// Each `work` alternates one line read from the client with one reply, so it covers work.size()/2
// commands from a2 on. The second fetch_emails sees 0 EXISTS and is scripted with no FETCH at all.
// login_imap's LIST is answered with no folders.
std::vector<Read> reads_up_to_logout() {
  const std::string fetch_reply =
      "* 1 FETCH (UID 7 BODY[] " + literal(kMessage) + ")\r\na3 OK done\r\n";
  return {
      {"fetch_email_details",
       {{"folder", "INBOX"}, {"uid", "7"}},
       {S::line(), S::send("* 1 EXISTS\r\na2 OK\r\n"), S::line(), S::send(fetch_reply)}},
      {"get_attachment_preview",
       {{"folder", "INBOX"}, {"uid", "7"}, {"filename", "dot.png"}},
       {S::line(), S::send("* 1 EXISTS\r\na2 OK\r\n"), S::line(), S::send(fetch_reply)}},
      {"fetch_emails",
       {{"folder", "INBOX"}, {"offset", 0}, {"limit", 50}},
       {S::line(), S::send("* 1 EXISTS\r\na2 OK\r\n"), S::line(),
        S::send("* 1 FETCH (UID 4 RFC822.HEADER " + literal("Subject: s\r\n\r\n") +
                ")\r\na3 OK\r\n")}},
      {"fetch_emails",
       {{"folder", "INBOX"}, {"offset", 0}, {"limit", 50}},
       {S::line(), S::send("* 0 EXISTS\r\na2 OK\r\n")}},
      {"login_imap", json::object(), {S::line(), S::send("a2 OK\r\n")}},
  };
}

TEST(BrowsingWire, AFailedLogoutFailsTheCommand) {
  for (const auto& c : reads_up_to_logout()) {
    SCOPED_TRACE(c.command);
    std::vector<S::Step> steps = c.work;
    steps.push_back(S::line());
    // The LOGOUT tag follows the work's commands: 4 steps are a2 and a3, so LOGOUT is a4 (4 / 2 +
    // 2).
    steps.push_back(S::send("a" + std::to_string(c.work.size() / 2 + 2) + " NO not now\r\n"));
    ScriptedImapServer server(logged_in(steps));
    auto reply = test::run_browsing(c.command, args_for(server, c.extra));
    // A NO to LOGOUT fails the command even though all its data had arrived, and the error carries
    // the server's text.
    ASSERT_FALSE(reply) << *reply;
    EXPECT_EQ(reply.error(), "No Response: not now");
  }
}

// A lost LOGOUT reply must not cost the answer. The same work is first run with a clean "OK bye"
// to get the reference reply. Each ending then loses that reply in its own way, and the command
// must still succeed with exactly the reference text.
TEST(BrowsingWire, ALostLogoutReplyAfterTheDataKeepsTheAnswer) {
  struct Ending {
    const char* what;
    std::vector<S::Step> steps;
  };
  const Ending endings[] = {
      {"closed after reading LOGOUT", {S::line(), S::close()}},
      {"untagged BYE, then closed", {S::line(), S::send("* BYE going\r\n"), S::close()}},
      {"closed before LOGOUT", {S::close()}},
  };
  for (const auto& r : reads_up_to_logout()) {
    SCOPED_TRACE(r.command);
    // Same tag rule as the failed-logout test: work.size()/2 + 2.
    const std::string logout_tag = "a" + std::to_string(r.work.size() / 2 + 2);
    std::vector<S::Step> answered = r.work;
    answered.push_back(S::line());
    answered.push_back(S::send(logout_tag + " OK bye\r\n"));
    ScriptedImapServer reference_server(logged_in(answered));
    auto reference = test::run_browsing(r.command, args_for(reference_server, r.extra));
    ASSERT_TRUE(reference) << reference.error();
    for (const auto& e : endings) {
      SCOPED_TRACE(e.what);
      std::vector<S::Step> steps = r.work;
      steps.insert(steps.end(), e.steps.begin(), e.steps.end());
      ScriptedImapServer server(logged_in(steps));
      auto reply = test::run_browsing(r.command, args_for(server, r.extra));
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(*reply, *reference);
    }
  }
}

// "007" reaches the server as 7, and 4294967295 is still sent. Empty text, 0 and anything larger
// than 4294967295 end as "Message not found" with no UID FETCH. Text that is not one plain number
// fails with the client's own input error. Both commands that take a UID are checked.
TEST(BrowsingWire, OnlyANumericUidReachesUidFetch) {
  const std::string not_found = "Message not found";
  const std::string bad_input = "Invalid character in input";
  struct Case {
    std::string uid;
    const char* sent;  // the UID FETCH line; nullptr: nothing after EXAMINE
    const std::string& error;
  };
  const Case cases[] = {
      {"7", "a3 UID FETCH 7 (BODY.PEEK[])", not_found},
      {"4294967295", "a3 UID FETCH 4294967295 (BODY.PEEK[])", not_found},
      {"007", "a3 UID FETCH 7 (BODY.PEEK[])", not_found},
      // Nothing, or a number no message can have: no such message.
      {"", nullptr, not_found},
      {"0", nullptr, not_found},
      {"4294967296", nullptr, not_found},
      {"99999999999999999999999", nullptr, not_found},
      // Anything but one number is refused as the client refuses input it would not send.
      {"1 2", nullptr, bad_input},
      {"7 ", nullptr, bad_input},
      {"7\r\n", nullptr, bad_input},
      {"-1", nullptr, bad_input},
      {"+7", nullptr, bad_input},
      {"1:*", nullptr, bad_input},
      {"1,2", nullptr, bad_input},
      {"*", nullptr, bad_input},
      {"abc", nullptr, bad_input},
      {"7 (BODY[])", nullptr, bad_input},
  };
  for (const char* command : {"fetch_email_details", "download_attachment"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(command) + " uid '" + c.uid + "'");
      std::vector<S::Step> steps = {S::line(), S::send("* 1 EXISTS\r\na2 OK\r\n"), S::line()};
      // A UID FETCH that is sent is answered OK with no FETCH data, so the message is absent and
      // the command reports it as not found.
      if (c.sent != nullptr) steps.push_back(S::send("a3 OK nothing\r\n"));
      ScriptedImapServer server(logged_in(steps));
      auto reply = test::run_browsing(
          command, args_for(server, {{"folder", "INBOX"}, {"uid", c.uid}, {"filename", "x"}}));
      ASSERT_FALSE(reply) << *reply;
      EXPECT_EQ(reply.error(), c.error);
      auto lines = server.received_lines();
      if (c.sent == nullptr) {
        EXPECT_EQ(lines.size(), 2u);  // LOGIN and EXAMINE only
      } else {
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2], c.sent);
      }
    }
  }
}

// Every browsing read lasts at most the connection's time limit as a whole, even against a
// server that keeps sending lines (which the idle limit alone never ends).
TEST(BrowsingWire, AServerThatNeverAnswersIsCutOffByTheTimeLimit) {
  // The default whole-command limit is ten minutes; the test lowers it to two seconds. The flood
  // is 100 million untagged lines, which keeps the idle limit from firing.
  ImapConnectOptions options = browsing_connect_options();
  EXPECT_EQ(options.time_limit, std::chrono::minutes(10));
  options.time_limit = std::chrono::seconds(2);
  const std::string flood = "* OK [ALERT] still thinking\r\n";
  const std::string cut_off = "Connection timed out: the command did not finish within 2 s";
  {
    // The flood starts right after the LOGIN line is read, so the cut-off is reported as a login
    // failure.
    ScriptedImapServer server(
        {S::send("* OK ready\r\n"), S::line(), S::send_repeated(flood, 100'000'000)});
    auto folders = list_folders(server.account(), options);
    ASSERT_FALSE(folders);
    EXPECT_EQ(folders.error(), "Login failed: " + cut_off);
  }
  {
    // Here the login succeeds and the flood answers the next command, so the error is the cut-off
    // text alone.
    ScriptedImapServer server(logged_in({S::line(), S::send_repeated(flood, 100'000'000)}));
    auto page = list_messages(server.account(), "INBOX", 0, 50, options);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), cut_off);
  }
}

// Without LIST-STATUS, a STATUS is sent for each selectable name, and the three are read before
// any answer comes, so they are in flight together. Top is \Noselect and gets none, and INBOX gets
// two. Gone's NO and the second INBOX's STATUS without MESSAGES both count 0. With LIST-STATUS,
// one LIST brings the counts, and names without a STATUS count 0. In both cases a tagged BYE
// answers LOGOUT and is accepted.
TEST(BrowsingWire, FolderListCountsAndTaggedByeOnLogout) {
  // The same rows either way: a mailbox that cannot be opened, one whose STATUS is refused and a
  // name listed twice all count 0; only the first STATUS for a name is its count.
  const std::string want = R"([{"id":"INBOX","name":"INBOX","count":5,"delimiter":"/"},)"
                           R"({"id":"Top","name":"Top","count":0,"delimiter":null},)"
                           R"({"id":"Gone","name":"Gone","count":0,"delimiter":"/"},)"
                           R"({"id":"INBOX","name":"INBOX","count":0,"delimiter":"."}])";
  const std::string listing =
      "* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n* LIST (\\Noselect) NIL \"Top\"\r\n"
      "* LIST () \"/\" \"Gone\"\r\n* LIST () \".\" \"INBOX\"\r\n";
  struct Case {
    const char* what;
    std::vector<S::Step> script;
    std::vector<std::string> want_lines;
  };
  const Case cases[] = {
      {"no LIST-STATUS announced: LIST, then each STATUS pipelined",
       {S::send("* OK ready\r\n"), S::line(), S::send("a1 OK\r\n"), S::line(),
        S::send(listing + "a2 OK\r\n"), S::line(), S::line(), S::line(),
        S::send("* STATUS \"INBOX\" (MESSAGES 5)\r\na3 OK\r\na4 NO no such mailbox\r\n"
                "* STATUS \"INBOX\" (UIDNEXT 9)\r\na5 OK\r\n"),
        S::line(), S::send("a6 BYE logging out\r\n")},
       {"a2 LIST \"\" *", "a3 STATUS \"INBOX\" (MESSAGES)", "a4 STATUS \"Gone\" (MESSAGES)",
        "a5 STATUS \"INBOX\" (MESSAGES)", "a6 LOGOUT"}},
      {"LIST-STATUS announced at login: one LIST",
       {S::send("* OK ready\r\n"), S::line(),
        S::send("a1 OK [CAPABILITY IMAP4rev1 LIST-STATUS] in\r\n"), S::line(),
        S::send("* LIST (\\HasNoChildren) \"/\" \"INBOX\"\r\n* STATUS \"INBOX\" (MESSAGES 5)\r\n"
                "* LIST (\\Noselect) NIL \"Top\"\r\n* LIST () \"/\" \"Gone\"\r\n"
                "* LIST () \".\" \"INBOX\"\r\na2 OK\r\n"),
        S::line(), S::send("a3 BYE logging out\r\n")},
       {"a2 LIST \"\" * RETURN (STATUS (MESSAGES))", "a3 LOGOUT"}},
  };
  for (const Case& c : cases) {
    ScriptedImapServer server(c.script);
    auto reply = test::run_browsing("login_imap", args_for(server, json::object()));
    ASSERT_TRUE(reply) << c.what << ": " << reply.error();
    EXPECT_EQ(*reply, want) << c.what;
    auto lines = server.received_lines();
    ASSERT_FALSE(lines.empty()) << c.what;
    // Only the commands after the login are compared.
    lines.erase(lines.begin());  // LOGIN
    EXPECT_EQ(lines, c.want_lines) << c.what;
  }
}

// With 120 messages, offset 0 and limit 50, the page is the newest 50: 120 - 50 + 1 = 71, hence
// "71:120". The rows come newest first, so 119 comes before 117. Message 118 has no header and
// 120's header does not parse, and neither becomes a row. Message 119 has no UID and takes its
// sequence number as id. A missing sender reads "Unknown" and a missing subject "(No Subject)".
// The sizes 1024 and 1048576 print as "1.00 KB" and "1.00 MB".
TEST(BrowsingWire, PageRangeAndRowsOfOddResponses) {
  const std::string good = "From: x@example.com\r\n\r\n";
  const std::string no_uid = "Subject: no uid\r\n\r\n";
  ScriptedImapServer server(logged_in({
      S::line(),
      S::send("* 120 EXISTS\r\na2 OK [READ-ONLY]\r\n"),
      S::line(),
      S::send("* 117 FETCH (UID 299 RFC822.HEADER " + literal(good) +
              " RFC822.SIZE 1048576)\r\n"
              "* 118 FETCH (UID 300 RFC822.SIZE 3)\r\n"
              "* 119 FETCH (RFC822.SIZE 1024 RFC822.HEADER " +
              literal(no_uid) +
              ")\r\n"
              "* 120 FETCH (UID 500 RFC822.HEADER " +
              literal("not a header\r\n\r\n") + ")\r\na3 OK\r\n"),
      S::line(),
      S::send("a4 OK\r\n"),
  }));
  auto reply = test::run_browsing(
      "fetch_emails", args_for(server, {{"folder", "INBOX"}, {"offset", 0}, {"limit", 50}}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json::parse(*reply),
            json::parse(R"([{"id":"119","from":"Unknown","subject":"no uid","date":"",)"
                        R"("size":"1.00 KB"},)"
                        R"x({"id":"299","from":"x@example.com","subject":"(No Subject)",)x"
                        R"("date":"","size":"1.00 MB"}])"));
  auto lines = server.received_lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "a2 EXAMINE \"INBOX\"");
  EXPECT_EQ(lines[2], "a3 FETCH 71:120 (UID RFC822.HEADER RFC822.SIZE)");
}

}  // namespace
}  // namespace qo
