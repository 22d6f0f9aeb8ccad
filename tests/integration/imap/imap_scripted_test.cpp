// The client against a scripted peer: exact wire forms, and the replies a real server will not
// give on cue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap_service/connect.h"
#include "scripted_client.h"

namespace qo {
namespace {

using test::connect_to;
using test::ScriptedImapServer;
using S = ScriptedImapServer;

// Every scripted server below sends this greeting first; its CAPABILITY code lists AUTH=XOAUTH2
// but not LITERAL+, so the APPEND and SEARCH literals in these tests wait for "+".
const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready\r\n";

TEST(ImapWire, CommandsGoOutQuotedAndInOneLine) {
  // The script pairs each command with its answer: a `line` step reads one command, and the `send`
  // after it answers with the tag that command should carry, a1 to a7 in order.
  ScriptedImapServer server({
      S::send(kGreeting),
      S::line(),
      S::send("a1 OK logged in\r\n"),
      S::line(),
      S::send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
              "* LIST (\\Noselect) NIL {7}\r\nodd\"box\r\na2 OK\r\n"),
      S::line(),
      S::send("* STATUS \"a\\\"b\" (MESSAGES 4)\r\na3 OK\r\n"),
      S::line(),
      S::send("* 3 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 77] x\r\n"
              "* OK [UIDNEXT 9] x\r\n* FLAGS (\\Seen \\Draft)\r\n"
              "a4 OK [READ-WRITE] done\r\n"),
      S::line(),
      S::send("a5 OK [READ-ONLY] done\r\n"),
      S::line(),
      S::send("a6 NO [ALREADYEXISTS] exists\r\n"),
      S::line(),
      S::send("* 1 FETCH (UID 5 RFC822.SIZE 10)\r\na7 OK\r\n"),
  });
  ImapClient client = connect_to(server);
  // The user name holds a quote and the password a backslash and a space; the expected LOGIN line
  // below shows both sent quoted, each with a backslash escape.
  ASSERT_TRUE(client.login("us\"er", "p\\w d").ok());
  auto boxes = client.list("", "*");
  ASSERT_TRUE(boxes.ok()) << boxes.error();
  ASSERT_EQ(boxes->size(), 2u);
  // The second LIST entry's name arrives as a 7-byte literal that holds a quote; its NIL delimiter
  // leaves the optional empty.
  EXPECT_EQ((*boxes)[1].name, "odd\"box");
  EXPECT_FALSE((*boxes)[1].delimiter.has_value());
  std::string_view messages[] = {"MESSAGES"};
  // The mailbox name holds a quote. It goes out quoted and escaped, and the untagged STATUS answer
  // names it the same way, so the count 4 reaches the result.
  auto st = client.status("a\"b", messages);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->messages, 4u);
  // SELECT gathers the untagged EXISTS, UIDVALIDITY, UIDNEXT and FLAGS lines into one result.
  // READ-WRITE in the tagged OK leaves read_only false, while READ-ONLY on the EXAMINE answer sets
  // it.
  auto sel = client.select("Sent Items");
  ASSERT_TRUE(sel.ok()) << sel.error();
  EXPECT_EQ(sel->exists, 3u);
  EXPECT_EQ(sel->uid_validity, 77u);
  EXPECT_EQ(sel->uid_next, 9u);
  EXPECT_EQ(sel->flags, (std::vector<std::string>{"\\Seen", "\\Draft"}));
  EXPECT_FALSE(sel->read_only);
  auto ex = client.examine("INBOX");
  ASSERT_TRUE(ex.ok());
  EXPECT_TRUE(ex->read_only);
  // The UTF-8 bytes of the name go out unchanged inside quotes. The bracketed response code of the
  // tagged NO is dropped from the error text.
  EXPECT_EQ(client.create("caf\xc3\xa9").error(), "No Response: exists");
  // The FETCH answer carries only UID and size, and one untagged response gives one entry.
  auto fetched = client.fetch("1:3", "(UID RFC822.HEADER RFC822.SIZE)");
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ((*fetched)[0].uid, 5u);
  client.close();

  // received_lines holds each line the server read, without its CRLF, so this order shows that
  // each command got the next tag in turn.
  EXPECT_EQ(server.received_lines(), (std::vector<std::string>{
                                         "a1 LOGIN \"us\\\"er\" \"p\\\\w d\"",
                                         "a2 LIST \"\" *",
                                         "a3 STATUS \"a\\\"b\" (MESSAGES)",
                                         "a4 SELECT \"Sent Items\"",
                                         "a5 EXAMINE \"INBOX\"",
                                         "a6 CREATE \"caf\xc3\xa9\"",
                                         "a7 FETCH 1:3 (UID RFC822.HEADER RFC822.SIZE)",
                                     }));
}

// Every refused call fails before anything is written and uses no tag. The server reads only the
// final LOGIN, and it is still tagged a1.
TEST(ImapWire, RefusedInputSendsNothing) {
  ScriptedImapServer server({S::send(kGreeting), S::line(), S::send("a1 OK\r\n")});
  ImapClient client = connect_to(server);
  const std::string bad_input = "Invalid character in input";
  EXPECT_EQ(client.login("user", "pa\nss").error(), bad_input);
  EXPECT_EQ(client.login("us\rer", "pass").error(), bad_input);
  // The std::string with an explicit length keeps the embedded NUL; a plain C-string literal would
  // end the name at it.
  EXPECT_EQ(client.select(std::string("a\0b", 3)).error(), bad_input);
  EXPECT_EQ(client.create("x\r\n").error(), bad_input);
  // An atom holding a space, an empty atom, and a quoted string holding a line feed are each
  // rejected as invalid input.
  ImapSearchArg bad_args[][1] = {
      {ImapSearchArg::atom("ALL OR")}, {ImapSearchArg::atom("")}, {ImapSearchArg::quoted("a\nb")}};
  for (auto& args : bad_args) EXPECT_EQ(client.uid_search(args).error(), bad_input);
  std::string_view bad_flag[] = {"\\Seen)"};
  EXPECT_EQ(client.append("INBOX", bad_flag, std::nullopt, "x").error(), bad_input);
  // Sequence sets with a space, a CRLF, a semicolon or a letter fail with their own message, not
  // the invalid-character one.
  for (std::string set : {"1 2", "1\r\n", "1;2", "a"})
    EXPECT_EQ(client.uid_fetch(set, "RFC822").error(), "Invalid sequence set") << set;
  // An empty set gives an empty result without a command going out, so it takes no tag either.
  auto none = client.uid_fetch("", "RFC822");  // an empty set asks nothing
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The connection is still in step: the next command is a1.
  EXPECT_TRUE(client.login("user", "pass").ok());
  client.close();
  EXPECT_EQ(server.received_lines(), (std::vector<std::string>{"a1 LOGIN \"user\" \"pass\""}));
}

// This test goes through connect_imap and imap_login rather than connect_to. The line feed in the
// password fails the login with a "Login failed: " prefix, and the server reads nothing at all.
TEST(ImapWire, LoginWithLineFeedFailsBeforeSending) {
  ScriptedImapServer server({S::send(kGreeting), S::line()});
  AccountConfig config = server.account();
  config.pass = "se\ncret";
  auto c = connect_imap(config);
  ASSERT_TRUE(c.ok());
  auto r = imap_login(std::move(*c), config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Login failed: Invalid character in input");
  EXPECT_EQ(server.received(), "");
}

// Each case answers one UID FETCH and checks the error text. NO, BAD and BYE map to their
// prefixes, and a missing text (even after a code) becomes "no explanation given". Anything the
// parser cannot read becomes a Bye that gives the reason in parentheses.
TEST(ImapWire, TaggedStatusTexts) {
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {"a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
       "No Response: Authentication failed."},
      {"a1 NO\r\n", "No Response: no explanation given"},
      {"a1 NO [CODE]\r\n", "No Response: no explanation given"},
      {"a1 BAD Error in IMAP command\r\n", "Bad Response: Error in IMAP command"},
      {"a1 BAD\r\n", "Bad Response: no explanation given"},
      {"a1 BYE shutting down\r\n", "Bye Response: shutting down"},
      // A server text that echoes a name ending like a literal marker is still the whole answer.
      {"a1 NO Mailbox doesn't exist: x{3}\r\n", "No Response: Mailbox doesn't exist: x{3}"},
      {"* BYE going away\r\n", "Bye Response: going away"},  // the server's reason is kept
      {"a1 MAYBE\r\n", "Bye Response: unable to parse server response (unknown status MAYBE)"},
      {"* 1 FETCH (UID x)\r\na1 OK\r\n",
       "Bye Response: unable to parse server response (malformed UID)"},
      {"a1\r\n",
       "Bye Response: unable to parse server response (tagged response without a "
       "status)"},
  };
  for (const auto& c : cases) {
    // A fresh server and client for each case, so tag a1 and a connection closed by one reply
    // never carry over to the next case.
    ScriptedImapServer server({S::send(kGreeting), S::line(), S::send(c.reply)});
    ImapClient client = connect_to(server);
    auto r = client.uid_fetch("1", "RFC822");
    ASSERT_FALSE(r.ok()) << c.reply;
    EXPECT_EQ(r.error(), c.error) << c.reply;
  }
}

// The FETCH announces a 100-byte literal, but only a few bytes come before the close. The read
// fails as Connection Lost, the client counts as closed, and a later command fails with the same
// text.
TEST(ImapWire, ConnectionDroppedInsideALiteral) {
  ScriptedImapServer server({S::send(kGreeting), S::line(),
                             S::send("* 1 FETCH (UID 4 RFC822 {100}\r\nFrom: a\r\n"), S::close()});
  ImapClient client = connect_to(server);
  auto r = client.uid_fetch("4", "RFC822");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Connection Lost");
  EXPECT_FALSE(client.is_open());
  EXPECT_EQ(client.uid_fetch("4", "RFC822").error(), "Connection Lost");
}

// The greeting lacks LITERAL+, so APPEND sends a synchronizing {N} literal and must read a
// continuation before it writes the message.
TEST(ImapWire, AppendWaitsForContinuation) {
  const std::string message = "Subject: hi\r\n\r\nbody\r\n";
  {
    // A tagged NO instead of "+": that answer is the error and the message is not sent.
    ScriptedImapServer server({S::send(kGreeting), S::line(),
                               S::send("a1 NO [TRYCREATE] Mailbox doesn't exist: Nope\r\n")});
    ImapClient client = connect_to(server);
    // A tagged NO comes where "+" was expected. It becomes the APPEND's result, and only the
    // command line was written.
    auto r = client.append("Nope", {}, std::nullopt, message);
    EXPECT_EQ(r.error(), "No Response: Mailbox doesn't exist: Nope");
    client.close();
    EXPECT_EQ(server.received(),
              "a1 APPEND \"Nope\" () {" + std::to_string(message.size()) + "}\r\n");
  }
  {
    ScriptedImapServer server({S::send(kGreeting), S::line(), S::send("+ OK\r\n"),
                               S::bytes(message.size()), S::line(),
                               S::send("a1 OK [APPENDUID 1 7] Append completed.\r\n")});
    ImapClient client = connect_to(server);
    std::string_view flags[] = {"\\Seen", "$Forwarded"};
    // Flags go in a parenthesized list and the date as a quoted string before the literal. After
    // the message bytes the client ends the command with a bare CRLF.
    ASSERT_TRUE(client.append("INBOX", flags, "05-Mar-2024 10:00:00 +0000", message).ok());
    client.close();
    EXPECT_EQ(server.received(),
              "a1 APPEND \"INBOX\" (\\Seen $Forwarded) \"05-Mar-2024 10:00:00 +0000\" {" +
                  std::to_string(message.size()) + "}\r\n" + message + "\r\n");
  }
}

// The first answer is one untagged SEARCH line with 100000 numbers, which shows that a very long
// line is read whole into the result.
TEST(ImapWire, SearchArgumentsAndLongResults) {
  std::string many = "* SEARCH";
  for (uint32_t i = 1; i <= 100000; ++i) many += " " + std::to_string(i);
  many += "\r\n";
  const std::string subject = "caf\xc3\xa9";
  ScriptedImapServer server({
      S::send(kGreeting),
      S::line(),
      S::send(many + "a1 OK\r\n"),
      S::line(),
      S::send("+ go\r\n"),
      S::bytes(subject.size()),
      S::line(),
      S::send("* SEARCH 3 5\r\na2 OK\r\n"),
      S::line(),
      S::send("* SEARCH\r\na3 OK\r\n"),
  });
  ImapClient client = connect_to(server);
  // The search string holds a quote and a backslash; the expected wire text shows it quoted with
  // both escaped, while atoms go out bare.
  ImapSearchArg all[] = {ImapSearchArg::atom("ALL"), ImapSearchArg::atom("SINCE"),
                         ImapSearchArg::atom("05-Mar-2024"), ImapSearchArg::atom("FROM"),
                         ImapSearchArg::string("a \"b\" \\c")};
  auto uids = client.uid_search(all);
  ASSERT_TRUE(uids.ok()) << uids.error();
  ASSERT_EQ(uids->size(), 100000u);
  EXPECT_EQ(uids->back(), 100000u);
  ImapSearchArg utf8[] = {ImapSearchArg::atom("SUBJECT"), ImapSearchArg::string(subject)};
  // The second argument adds CHARSET UTF-8. The 5-byte UTF-8 subject goes as a synchronizing
  // literal, so the script sends "+ go" and reads the 5 bytes before the line's end.
  auto found = client.uid_search(utf8, true);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, (std::vector<uint32_t>{3, 5}));
  ImapSearchArg none[] = {ImapSearchArg::atom("ALL")};
  // An untagged SEARCH with no numbers gives an empty vector, not an error.
  auto empty = client.uid_search(none);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  client.close();
  EXPECT_EQ(server.received(),
            "a1 UID SEARCH ALL SINCE 05-Mar-2024 FROM \"a \\\"b\\\" \\\\c\"\r\n"
            "a2 UID SEARCH CHARSET UTF-8 SUBJECT {5}\r\n" +
                subject + "\r\na3 UID SEARCH ALL\r\n");
}

// The callback gets each FETCH response as it is parsed: a 300000-byte literal, then a FLAGS-only
// update, then one whose UID comes after its body.
TEST(ImapWire, StreamingFetchHandsEachResponseOver) {
  std::string big(300000, 'x');
  ScriptedImapServer server({
      S::send(kGreeting),
      S::line(),
      S::send("* 1 FETCH (UID 10 RFC822 {" + std::to_string(big.size()) + "}\r\n" + big +
              ")\r\n* 2 FETCH (FLAGS (\\Seen))\r\n* 3 FETCH (BODY[] {3}\r\nabc UID 12)\r\n"
              "a1 OK\r\n"),
      S::line(),
      S::send("* 1 FETCH (UID 10 RFC822 {1}\r\nz)\r\na2 OK\r\n"),
  });
  ImapClient client = connect_to(server);
  std::vector<std::pair<std::optional<uint32_t>, size_t>> seen;
  // message() is empty for a response without a body, and such a response is recorded with size 0.
  auto s = client.uid_fetch_each("10:12", "RFC822", [&](const ImapFetchView& v) -> Status {
    auto m = v.message();
    seen.emplace_back(v.uid, m ? m->size() : 0);
    if (m && m->size() == big.size()) {
      EXPECT_EQ(*m, big);
    }
    return {};
  });
  ASSERT_TRUE(s.ok()) << s.error();
  // The FLAGS update of message 2 carries no UID: nothing this UID FETCH asked for.
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::optional<uint32_t>, size_t>>{{10, big.size()}, {12, 3}}));
  // A callback error stops the callbacks; the client still reads to the tagged answer.
  int calls = 0;
  // The callback fails on the first response. The call returns that error unchanged, and the
  // tagged a2 OK is still read, so close and the wire check stay in step.
  auto stopped = client.uid_fetch_each("10", "RFC822", [&](const ImapFetchView&) -> Status {
    ++calls;
    return err("Failed to append message to target: No Response: quota");
  });
  EXPECT_EQ(stopped.error(), "Failed to append message to target: No Response: quota");
  EXPECT_EQ(calls, 1);
  client.close();
  EXPECT_EQ(server.received_lines(),
            (std::vector<std::string>{"a1 UID FETCH 10:12 RFC822", "a2 UID FETCH 10 RFC822"}));
}

// In every case the client ends closed and wrote exactly one LOGOUT. A tagged BYE counts as
// success, while an untagged BYE with no tagged answer after it is Connection Lost.
TEST(ImapWire, LogoutAnswers) {
  struct Case {
    std::string reply;
    std::string error;  // "" for success
  } cases[] = {
      {"* BYE Logging out\r\na1 OK Logout completed.\r\n", ""},
      {"a1 BYE bye\r\n", ""},
      {"* BYE Logging out\r\n", "Connection Lost"},
      {"a1 NO not now\r\n", "No Response: not now"},
      {"a1 BAD what\r\n", "Bad Response: what"},
  };
  for (const auto& c : cases) {
    ScriptedImapServer server({S::send(kGreeting), S::line(), S::send(c.reply)});
    ImapClient client = connect_to(server);
    auto r = client.logout();
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.reply;
    EXPECT_FALSE(client.is_open());
    EXPECT_EQ(server.received(), "a1 LOGOUT\r\n");
  }
}

// Each case scripts what follows AUTHENTICATE XOAUTH2 and counts the client's responses. The first
// response is the token line, and any later one is an empty line.
TEST(Xoauth2, ExchangeAndOddChallenges) {
  const std::string answer = test::xoauth2_response() + "\r\n";
  struct Case {
    std::string name;
    std::vector<ScriptedImapServer::Step> after_command;
    std::string error;   // "" for success
    int responses_sent;  // how many times the client answered: the token, then an empty line
  } cases[] = {
      {"plain success", {S::send("+ \r\n"), S::line(), S::send("a1 OK Logged in\r\n")}, "", 1},
      {"bare plus", {S::send("+\r\n"), S::line(), S::send("a1 OK\r\n")}, "", 1},
      {"untagged lines skipped",
       {S::send("* CAPABILITY IMAP4rev1\r\n+ \r\n"), S::line(),
        S::send("* OK still here\r\na1 OK\r\n")},
       "",
       1},
      // The token goes out once; the error challenge gets the empty response.
      {"error challenge answered with an empty response",
       {S::send("+ \r\n"), S::line(), S::send("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"), S::line(),
        S::send("a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
       "OAuth2 Login failed: No Response: Authentication failed.",
       2},
      {"not base64",
       {S::send("+ not base64!\r\n")},
       "OAuth2 Login failed: Unable to parse authentication response",
       0},
      {"challenge ending like a literal marker",
       {S::send("+ {3}\r\n")},
       "OAuth2 Login failed: Unable to parse authentication response",
       0},
      {"no CR",
       {S::send("+ eyJ9\n")},
       "OAuth2 Login failed: Unable to parse authentication response",
       0},
      {"not UTF-8",
       {S::send("+ \xff\xfe\r\n")},
       "OAuth2 Login failed: Unable to parse data as UTF-8 text",
       0},
      {"refused at once",
       {S::send("a1 NO [CANNOT] mechanism off\r\n")},
       "OAuth2 Login failed: No Response: mechanism off",
       0},
      {"connection closed", {S::close()}, "OAuth2 Login failed: Connection Lost", 0},
  };
  for (const auto& c : cases) {
    // Every case begins with the greeting and the read of the AUTHENTICATE line, and its own steps
    // are appended after them.
    std::vector<ScriptedImapServer::Step> script{S::send(kGreeting), S::line()};
    script.insert(script.end(), c.after_command.begin(), c.after_command.end());
    ScriptedImapServer server(script);
    AccountConfig config = server.account();
    config.tenant_id = "";  // present, even empty: XOAUTH2
    auto connected = connect_imap(config);
    ASSERT_TRUE(connected.ok());
    auto r = imap_login(std::move(*connected), config);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.name;
    if (r.ok()) r->close();
    std::vector<std::string> expected{"a1 AUTHENTICATE XOAUTH2"};
    // Builds the expected lines from responses_sent. For example, 2 gives the command, the token
    // without its CRLF, and then "".
    for (int i = 0; i < c.responses_sent; ++i)
      expected.push_back(i == 0 ? answer.substr(0, answer.size() - 2) : "");
    EXPECT_EQ(server.received_lines(), expected) << c.name;
  }
}

// A refresh token that is present, even when empty, adds "Token might be expired." to the NO text.
// With none, the plain text is kept.
TEST(Xoauth2, RefreshTokenMarksTheFailure) {
  struct Case {
    std::optional<std::string> refresh_token;
    std::string error;
  } cases[] = {
      {std::nullopt, "OAuth2 Login failed: No Response: bad token"},
      {"", "OAuth2 Login failed: No Response: bad token. Token might be expired."},
      {"refresh-secret", "OAuth2 Login failed: No Response: bad token. Token might be expired."},
  };
  for (const auto& c : cases) {
    ScriptedImapServer server({S::send(kGreeting), S::line(), S::send("+ \r\n"), S::line(),
                               S::send("a1 NO bad token\r\n")});
    AccountConfig config = server.account();
    config.client_id = "client";
    config.refresh_token = c.refresh_token;
    auto connected = connect_imap(config);
    ASSERT_TRUE(connected.ok());
    auto r = imap_login(std::move(*connected), config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Only a set tenant_id or client_id chooses XOAUTH2; a secret and a refresh token alone keep
// LOGIN. The server's NO stops each case after its first line.
TEST(LoginMethod, ChosenByTenantAndClientId) {
  struct Case {
    std::optional<std::string> tenant, client, secret, refresh;
    std::string first_line;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "a1 LOGIN \"user\" \"pass\""},
      {std::nullopt, std::nullopt, "secret", "refresh", "a1 LOGIN \"user\" \"pass\""},
      {"", std::nullopt, std::nullopt, std::nullopt, "a1 AUTHENTICATE XOAUTH2"},
      {std::nullopt, "", std::nullopt, std::nullopt, "a1 AUTHENTICATE XOAUTH2"},
  };
  for (const auto& c : cases) {
    ScriptedImapServer server({S::send(kGreeting), S::line(), S::send("a1 NO stop\r\n")});
    AccountConfig config = server.account();
    config.tenant_id = c.tenant;
    config.client_id = c.client;
    config.client_secret = c.secret;
    config.refresh_token = c.refresh;
    auto connected = connect_imap(config);
    ASSERT_TRUE(connected.ok());
    auto r = imap_login(std::move(*connected), config);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(server.received_lines(), std::vector<std::string>{c.first_line});
  }
}

// create_remote_folder logs in, creates the folder and logs out. A NO or BAD to CREATE does not
// fail it, so its result follows LOGOUT's answer alone.
TEST(CreateRemoteFolder, CreateFailureIgnoredLogoutDecides) {
  struct Case {
    std::string create_reply, logout_reply, error;
  } cases[] = {
      {"a2 OK created\r\n", "* BYE\r\na3 OK bye\r\n", ""},
      {"a2 NO [ALREADYEXISTS] Mailbox already exists\r\n", "a3 BYE bye\r\n", ""},
      {"a2 BAD odd\r\n", "* BYE Logging out\r\n", "Connection Lost"},
  };
  for (const auto& c : cases) {
    ScriptedImapServer server({S::send(kGreeting), S::line(), S::send("a1 OK\r\n"), S::line(),
                               S::send(c.create_reply), S::line(), S::send(c.logout_reply)});
    // The account from server.account() logs in with LOGIN "user" "pass", as the expected lines
    // show.
    auto r = create_remote_folder("Backup/Inbox", server.account());
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.create_reply;
    EXPECT_EQ(server.received_lines(),
              (std::vector<std::string>{"a1 LOGIN \"user\" \"pass\"", "a2 CREATE \"Backup/Inbox\"",
                                        "a3 LOGOUT"}));
  }
  // A connection lost during CREATE is ignored too; LOGOUT then reports it.
  ScriptedImapServer dropped({S::send(kGreeting), S::line(), S::send("a1 OK\r\n"), S::line()});
  // This script ends after reading the CREATE line, so the connection drops during CREATE. That
  // loss is passed over, and LOGOUT then fails with Connection Lost.
  EXPECT_EQ(create_remote_folder("X", dropped.account()).error(), "Connection Lost");
}

}  // namespace
}  // namespace qo
