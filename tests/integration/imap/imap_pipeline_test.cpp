// The client's pipeline against a scripted peer: several commands in flight, answers out of
// order, untagged data interleaved and routed to the command that asked, literal forms by
// capability, and a MULTIAPPEND batch refused in its middle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap_service/connect.h"
#include "scripted_imap.h"

namespace qo {
namespace {

using test::ScriptedImapServer;
using S = ScriptedImapServer;

ImapClient connect_to(ScriptedImapServer& server) {
  auto c = connect_imap(server.account());
  EXPECT_TRUE(c.ok()) << c.error();
  return std::move(c).value();
}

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

}  // namespace
}  // namespace qo
