// The client's pipeline against a scripted peer: several commands in flight, answers out of
// order, untagged data interleaved and routed to the command that asked, literal forms by
// capability, and a MULTIAPPEND batch refused in its middle.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "imap_service/connect.h"
#include "scripted_client.h"

namespace qo {
namespace {

using test::connect_to;
using test::ScriptedImapServer;
using S = ScriptedImapServer;

std::string body(uint32_t seq, uint32_t uid, const std::string& text) {
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " BODY[] {" +
         std::to_string(text.size()) + "}\r\n" + text + ")\r\n";
}

TEST(ImapPipeline, AnswersOutOfOrderAndInterleavedDataReachTheirCommands) {
  // Three commands go out before any answer; the server answers the last first and mixes the
  // data of all three (and an EXISTS nobody asked for) into one stream.
  ScriptedImapServer server({
      S::send("* OK ready\r\n"),
      S::line(),
      S::line(),
      S::line(),
      S::send("* STATUS \"Sent\" (MESSAGES 4)\r\n" + body(2, 12, "twelve") + "* 9 EXISTS\r\n" +
              "a3 OK status done\r\n" + body(1, 11, "eleven") +
              "* STATUS \"Other\" (MESSAGES 9)\r\n" + body(3, 13, "not asked") +
              "a2 NO [SERVERBUG] second failed\r\n" + "a1 OK fetch done\r\n"),
  });
  ImapClient client = connect_to(server);
  std::vector<std::pair<int, uint32_t>> seen;  // (command, UID)
  auto t1 = client.send_uid_fetch("11:12", "BODY.PEEK[]", [&](const ImapFetchView& v) {
    seen.emplace_back(1, *v.uid);
    EXPECT_EQ(*v.message(), *v.uid == 11 ? "eleven" : "twelve");
    return Status{};
  });
  auto t2 = client.send_uid_fetch("14", "BODY.PEEK[]", [&](const ImapFetchView& v) {
    seen.emplace_back(2, *v.uid);
    return Status{};
  });
  std::vector<std::string> statuses;
  const std::string_view items[] = {"MESSAGES"};
  auto t3 = client.send_status("Sent", items, [&](const ImapMailboxStatus& st) {
    statuses.push_back(st.mailbox + " " + std::to_string(*st.messages));
    return Status{};
  });
  ASSERT_TRUE(t1 && t2 && t3);
  EXPECT_EQ(client.in_flight(), 3u);
  // Waiting for the first reads everything; the others were answered on the way.
  EXPECT_TRUE(client.wait(*t1));
  EXPECT_EQ(client.wait(*t2).error(), "No Response: second failed");
  EXPECT_TRUE(client.wait(*t3));
  EXPECT_EQ(client.in_flight(), 0u);
  EXPECT_EQ(client.wait(*t3).error(), "Bad Response: no such command in flight");
  EXPECT_EQ(seen, (std::vector<std::pair<int, uint32_t>>{{1, 12}, {1, 11}}));
  // The other STATUS came after the STATUS command was answered: nobody takes it.
  EXPECT_EQ(statuses, std::vector<std::string>{"Sent 4"});
  client.close();
  EXPECT_EQ(server.received_lines(), (std::vector<std::string>{
                                         "a1 UID FETCH 11:12 BODY.PEEK[]",
                                         "a2 UID FETCH 14 BODY.PEEK[]",
                                         "a3 STATUS \"Sent\" (MESSAGES)",
                                     }));
}

TEST(ImapPipeline, LiteralFormsFollowTheCapabilities) {
  const std::string m1 = "Subject: one\r\n\r\n1\r\n", m2 = "Subject: two\r\n\r\n2\r\n";
  const std::string n1 = std::to_string(m1.size()), n2 = std::to_string(m2.size());
  {
    // LITERAL+ and MULTIAPPEND: one command, nothing waited for until its end.
    ScriptedImapServer server({
        S::send("* OK ready\r\n"),
        S::line(),
        S::send("* CAPABILITY IMAP4rev1 MULTIAPPEND LITERAL+\r\na1 OK done\r\n"),
        S::line(),
        S::bytes(m1.size()),
        S::line(),
        S::bytes(m2.size()),
        S::line(),
        S::send("a2 OK [APPENDUID 1 1:2] done\r\n"),
    });
    ImapClient client = connect_to(server);
    ASSERT_TRUE(client.ensure_capabilities());
    ASSERT_TRUE(client.ensure_capabilities());  // known now: nothing sent
    ASSERT_TRUE(client.multiappend_begin("Box"));
    EXPECT_EQ(client.send_create("X").error(),
              "Bad Response: a MULTIAPPEND command is still being sent");
    ASSERT_TRUE(client.multiappend_add({}, std::nullopt, m1));
    ASSERT_TRUE(client.multiappend_add({}, std::nullopt, m2));
    auto t = client.multiappend_end();
    ASSERT_TRUE(t);
    EXPECT_TRUE(client.wait(*t));
    client.close();
    EXPECT_EQ(server.received(), "a1 CAPABILITY\r\na2 APPEND \"Box\" () {" + n1 + "+}\r\n" + m1 +
                                     " () {" + n2 + "+}\r\n" + m2 + "\r\n");
  }
  {
    // MULTIAPPEND without LITERAL+: each message waits for "+"; a NO instead of the second "+"
    // ends the batch and its message is never sent.
    ScriptedImapServer server({
        S::send("* OK [CAPABILITY IMAP4rev1 MULTIAPPEND] ready\r\n"),
        S::line(),
        S::send("+ go\r\n"),
        S::bytes(m1.size()),
        S::line(),
        S::send("a1 NO [OVERQUOTA] Quota exceeded\r\n"),
        S::line(),
        S::send("a2 OK done\r\n"),
    });
    ImapClient client = connect_to(server);
    ASSERT_TRUE(client.multiappend_begin("Box"));
    ASSERT_TRUE(client.multiappend_add({}, std::nullopt, m1));
    EXPECT_EQ(client.multiappend_add({}, std::nullopt, m2).error(), "No Response: Quota exceeded");
    EXPECT_FALSE(client.multiappend_open());
    EXPECT_EQ(client.multiappend_end().error(), "Bad Response: no MULTIAPPEND command open");
    EXPECT_TRUE(client.create("Next"));  // the connection goes on
    client.close();
    EXPECT_EQ(server.received(), "a1 APPEND \"Box\" () {" + n1 + "}\r\n" + m1 + " () {" + n2 +
                                     "}\r\na2 CREATE \"Next\"\r\n");
  }
  {
    // Neither: MULTIAPPEND is refused before anything is sent; single APPENDs in flight, the
    // second's literal held back once the first is refused (the connection is given up).
    ScriptedImapServer server({
        S::send("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n"),
        S::line(),
        S::send("+ go\r\n"),
        S::bytes(m1.size()),
        S::line(),
        S::line(),
        S::send("a1 NO refused\r\n+ go\r\n"),
        S::silence(),
    });
    ImapClient client = connect_to(server);
    EXPECT_EQ(client.multiappend_begin("Box").error(),
              "Bad Response: the server does not support MULTIAPPEND");
    auto t1 = client.send_append("Box", {}, std::nullopt, m1);
    ASSERT_TRUE(t1);
    auto t2 = client.send_append("Box", {}, std::nullopt, m2);
    EXPECT_EQ(t2.error(), "Bad Response: an earlier APPEND was refused");
    EXPECT_EQ(client.wait(*t1).error(), "No Response: refused");
    EXPECT_FALSE(client.is_open());
    EXPECT_EQ(server.received(), "a1 APPEND \"Box\" () {" + n1 + "}\r\n" + m1 +
                                     "\r\na2 APPEND \"Box\" () {" + n2 + "}\r\n");
  }
}

// Records, in order, what the client wrote (each write's first line) and read (consecutive reads
// joined), so a test sees whether a command went out before or after an answer was read.
class RecordingStream : public ImapStream {
 public:
  RecordingStream(std::unique_ptr<ImapStream> inner, std::vector<std::string>& log)
      : ImapStream(inner->interrupter()), inner_(std::move(inner)), log_(log) {}
  Result<size_t> read_some(std::span<char> buf) override {
    auto n = inner_->read_some(buf);
    if (!n || *n == 0) return n;
    if (log_.empty() || log_.back()[0] != '<') log_.push_back("<");
    for (std::string_view rest(buf.data(), *n); !rest.empty();) {
      size_t end = std::min(rest.find("\r\n"), rest.size());
      log_.back() += " " + std::string(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 2, rest.size()));
    }
    return n;
  }
  Status write_all(std::span<const std::string_view> pieces) override {
    std::string first(pieces.front());
    log_.push_back("> " + first.substr(0, first.find("\r\n")));
    return inner_->write_all(pieces);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<ImapStream> inner_;
  std::vector<std::string>& log_;
};

// A client over a RecordingStream, past the greeting.
ImapClient recorded_client(ScriptedImapServer& server, ImapWindow window,
                           std::vector<std::string>& log) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ImapClient client(std::make_unique<RecordingStream>(make_plain_stream(fd), log), {}, window);
  EXPECT_TRUE(client.read_greeting());
  log.clear();
  return client;
}

// The window holds commands back until earlier answers were read: a pipeline's own depth, the
// window's command count, and the window's bytes (the literals of commands not yet answered).
// The server reads a command only after answering the one the window makes the client wait for,
// so a client that sent too early or too late shows in the order of what it wrote and read.
TEST(ImapPipeline, TheWindowHoldsCommandsBackUntilAnswersWereRead) {
  struct Case {
    const char* name;
    ImapWindow window;
    size_t depth;
    bool appends;    // five 6-byte APPENDs with LITERAL+, else five UID FETCH
    size_t ahead;    // commands the server reads before its first answer
    size_t stop_at;  // the answer after which `take` ends the run (0: none)
    std::vector<std::string> log;
    size_t left_in_flight;
  };
  const Case cases[] = {
      {"depth",
       {},
       2,
       false,
       2,
       0,
       {"> a1 UID FETCH 1 UID", "> a2 UID FETCH 2 UID", "< a1 OK", "> a3 UID FETCH 3 UID",
        "< a2 OK", "> a4 UID FETCH 4 UID", "< a3 OK", "> a5 UID FETCH 5 UID", "< a4 OK a5 OK"},
       0},
      {"window commands",
       {3, size_t{1} << 20},
       0,
       false,
       3,
       0,
       {"> a1 UID FETCH 1 UID", "> a2 UID FETCH 2 UID", "> a3 UID FETCH 3 UID", "< a1 OK",
        "> a4 UID FETCH 4 UID", "< a2 OK", "> a5 UID FETCH 5 UID", "< a3 OK a4 OK a5 OK"},
       0},
      {"window bytes",
       {64, 10},
       0,
       true,
       1,
       0,
       {"> a1 APPEND \"Box\" () {6+}", "< a1 OK", "> a2 APPEND \"Box\" () {6+}", "< a2 OK",
        "> a3 APPEND \"Box\" () {6+}", "< a3 OK", "> a4 APPEND \"Box\" () {6+}", "< a4 OK",
        "> a5 APPEND \"Box\" () {6+}", "< a5 OK"},
       0},
      {"ended by take",
       {},
       2,
       false,
       2,
       2,
       {"> a1 UID FETCH 1 UID", "> a2 UID FETCH 2 UID", "< a1 OK", "> a3 UID FETCH 3 UID",
        "< a2 OK"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = 5;
    const size_t answered = c.stop_at ? c.stop_at : n;
    std::vector<S::Step> script = {S::send("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n")};
    auto read_command = [&] {
      script.push_back(S::line());
      if (c.appends) script.insert(script.end(), {S::bytes(6), S::line()});
    };
    for (size_t i = 0; i < c.ahead; ++i) read_command();
    for (size_t i = 1; i <= answered; ++i) {
      script.push_back(S::send("a" + std::to_string(i) + " OK\r\n"));
      if (c.ahead + i <= n) read_command();
    }
    ScriptedImapServer server(script);
    std::vector<std::string> log;
    ImapClient client = recorded_client(server, c.window, log);
    uint32_t sent = 0;
    size_t taken = 0;
    ImapPipeline run;
    run.depth = c.depth;
    run.send_next = [&]() -> Result<std::optional<ImapTicket>> {
      if (sent == n) return std::optional<ImapTicket>();
      ++sent;
      auto t = c.appends ? client.send_append("Box", {}, std::nullopt, "Hello!",
                                              ImapLiteralMode::PlusWhenAnnounced)
                         : client.send_uid_fetch(std::to_string(sent), "UID",
                                                 [](const ImapFetchView&) { return Status{}; });
      if (!t) return std::move(t).take_error();
      return std::optional(*t);
    };
    run.take = [&](Status answer) -> Result<bool> {
      if (!answer) return std::move(answer).take_error();
      return ++taken != c.stop_at;
    };
    Status st = client.run_pipeline(run);
    EXPECT_TRUE(st) << st.error();
    EXPECT_EQ(taken, answered);
    EXPECT_EQ(client.in_flight(), c.left_in_flight);
    client.close();
    (void)server.received();
    EXPECT_EQ(log, c.log);
  }
}

// `hold` makes the run take answers back before it sends more: here after every odd answer, so
// with two in flight the commands go out in pairs. Without it, each answer taken makes room for
// one more command at once.
TEST(ImapPipeline, HoldTakesAnswersBackBeforeSendingMore) {
  struct Case {
    const char* name;
    bool hold_odd;
    std::vector<size_t> taken_at_send;  // answers taken when each command went out
  };
  const Case cases[] = {
      {"held", true, {0, 0, 2, 2, 4}},
      {"not held", false, {0, 0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImapServer server({S::send("* OK ready\r\n"), S::line(), S::line(),
                               S::send("a1 OK\r\na2 OK\r\n"), S::line(), S::line(),
                               S::send("a3 OK\r\na4 OK\r\n"), S::line(), S::send("a5 OK\r\n")});
    ImapClient client = connect_to(server);
    std::vector<size_t> taken_at_send;
    size_t taken = 0;
    ImapPipeline run;
    run.depth = 2;
    run.send_next = [&]() -> Result<std::optional<ImapTicket>> {
      if (taken_at_send.size() == 5) return std::optional<ImapTicket>();
      taken_at_send.push_back(taken);
      auto t = client.send_uid_fetch(std::to_string(taken_at_send.size()), "UID",
                                     [](const ImapFetchView&) { return Status{}; });
      if (!t) return std::move(t).take_error();
      return std::optional(*t);
    };
    run.take = [&](Status answer) -> Result<bool> {
      if (!answer) return std::move(answer).take_error();
      ++taken;
      return true;
    };
    if (c.hold_odd) run.hold = [&] { return taken % 2 == 1; };
    Status st = client.run_pipeline(run);
    EXPECT_TRUE(st) << st.error();
    EXPECT_EQ(taken, 5u);
    EXPECT_EQ(taken_at_send, c.taken_at_send);
    client.close();
  }
}

// Deferred answers come back to their own `take`, oldest first, only when room is made or the
// client settles: below the depth, or below a full window; a `take` that fails ends the call and
// leaves the later answers deferred (taken by the next settle, none lost); a `take` may send a
// command of its own on the same client.
TEST(ImapPipeline, DeferredAnswersAreTakenBackInSendingOrder) {
  struct Case {
    const char* name;
    ImapWindow window;
    size_t depth;       // make_room(depth); 0: settle()
    size_t failing;     // the answer whose `take` fails (0: none)
    bool create_in_2;   // the second `take` sends a CREATE and waits for it
    std::vector<std::string> taken;
    std::string error;  // what the call returned
    size_t left;        // answers still deferred after it
  };
  const std::vector<std::string> all = {"1 OK", "2 No Response: refused", "3 OK"};
  const Case cases[] = {
      {"depth", {}, 2, 0, false, {all[0], all[1]}, "", 1},
      {"full window", {3, size_t{1} << 20}, 10, 0, false, {all[0]}, "", 2},
      {"settle", {}, 0, 0, false, all, "", 0},
      {"failing take", {}, 0, 2, false, {all[0], all[1]}, "take 2 failed", 1},
      {"take sends", {}, 0, 0, true, {all[0], all[1], "CREATE OK", all[2]}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<S::Step> script = {S::send("* OK ready\r\n"), S::line(), S::line(), S::line(),
                                   S::send("a1 OK\r\na2 NO refused\r\na3 OK\r\n")};
    if (c.create_in_2) script.insert(script.end(), {S::line(), S::send("a4 OK\r\n")});
    ScriptedImapServer server(script);
    std::vector<std::string> log;
    ImapClient client = recorded_client(server, c.window, log);
    std::vector<std::string> taken;
    for (size_t i = 1; i <= 3; ++i) {
      auto t = client.send_uid_fetch(std::to_string(i), "UID",
                                     [](const ImapFetchView&) { return Status{}; });
      ASSERT_TRUE(t) << t.error();
      client.defer(*t, [&, i](Status answer) -> Status {
        taken.push_back(std::to_string(i) + " " + (answer ? "OK" : answer.error()));
        if (i == 2 && c.create_in_2)
          taken.push_back(std::string("CREATE ") + (client.create("Again") ? "OK" : "failed"));
        if (i == c.failing) return err("take " + std::to_string(i) + " failed");
        return {};
      });
    }
    EXPECT_EQ(client.deferred(), 3u);
    Status st = c.depth ? client.make_room(c.depth) : client.settle();
    EXPECT_EQ(st ? "" : st.error(), c.error);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(client.deferred(), c.left);
    EXPECT_TRUE(client.settle());
    EXPECT_EQ(taken.size(), c.create_in_2 ? 4u : 3u);
    EXPECT_EQ(taken.back(), all[2]);
    EXPECT_EQ(client.in_flight(), 0u);
    client.close();
    (void)server.received();
  }
}

TEST(ImapPipeline, ListStatusWithAndWithoutTheExtension) {
  const std::string_view items[] = {"MESSAGES"};
  {
    ScriptedImapServer server({
        S::send("* OK [CAPABILITY IMAP4rev1 LIST-STATUS] ready\r\n"),
        S::line(),
        S::send("* LIST () \"/\" INBOX\r\n* STATUS INBOX (MESSAGES 3)\r\n"
                "* LIST (\\Noselect) \"/\" Archive\r\n* LIST () \"/\" {4}\r\nA\"b/\r\n"
                "* STATUS {4}\r\nA\"b/ (MESSAGES 1)\r\na1 OK done\r\n"),
    });
    ImapClient client = connect_to(server);
    auto listed = client.list_status("", "*", items);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].status->messages, 3u);
    EXPECT_FALSE((*listed)[1].status);
    EXPECT_EQ((*listed)[2].mailbox.name, "A\"b/");
    EXPECT_EQ((*listed)[2].status->messages, 1u);
    client.close();
    EXPECT_EQ(server.received_lines(),
              std::vector<std::string>{"a1 LIST \"\" * RETURN (STATUS (MESSAGES))"});
  }
  {
    // Without it: LIST, then STATUS for each mailbox that can be opened, all in flight together;
    // a refused STATUS leaves its entry without counts.
    ScriptedImapServer server({
        S::send("* OK ready\r\n"),
        S::line(),
        S::send("* LIST () \"/\" INBOX\r\n* LIST (\\NoSelect) \"/\" Archive\r\n"
                "* LIST () \"/\" Gone\r\na1 OK done\r\n"),
        S::line(),
        S::line(),
        S::send("a3 NO no such mailbox\r\n* STATUS INBOX (MESSAGES 5)\r\na2 OK done\r\n"),
    });
    ImapClient client = connect_to(server);
    auto listed = client.list_status("", "*", items);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].status->messages, 5u);
    EXPECT_FALSE((*listed)[1].status);
    EXPECT_FALSE((*listed)[2].status);
    client.close();
    EXPECT_EQ(server.received_lines(), (std::vector<std::string>{
                                           "a1 LIST \"\" *",
                                           "a2 STATUS \"INBOX\" (MESSAGES)",
                                           "a3 STATUS \"Gone\" (MESSAGES)",
                                       }));
  }
}

// Counts go to the entries of that name listed before them and still without counts: none to a
// name not listed yet, the same counts to a name listed twice, later counts to a later entry.
TEST(ImapPipeline, ListStatusCountsGoToTheEntriesListedBeforeThem) {
  const std::string_view items[] = {"MESSAGES"};
  ScriptedImapServer server({
      S::send("* OK [CAPABILITY IMAP4rev1 LIST-STATUS] ready\r\n"),
      S::line(),
      S::send("* STATUS Early (MESSAGES 9)\r\n* LIST () \"/\" Early\r\n"
              "* LIST () \"/\" Twice\r\n* LIST () \"/\" Twice\r\n* STATUS Twice (MESSAGES 2)\r\n"
              "* LIST () \"/\" Twice\r\n* STATUS Twice (MESSAGES 4)\r\n"
              "* STATUS Twice (MESSAGES 7)\r\na1 OK done\r\n"),
  });
  ImapClient client = connect_to(server);
  auto listed = client.list_status("", "*", items);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::optional<uint32_t>> counts;
  for (const auto& e : *listed)
    counts.push_back(e.status ? e.status->messages : std::optional<uint32_t>());
  EXPECT_EQ(counts, (std::vector<std::optional<uint32_t>>{std::nullopt, 2u, 2u, 4u}));
  client.close();
  (void)server.received();
}

}  // namespace
}  // namespace qo
