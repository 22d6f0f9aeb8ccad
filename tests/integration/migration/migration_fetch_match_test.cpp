// The migration loop against a scripted source that slips unsolicited and partial FETCH responses
// in before the real ones; the target is the private Dovecot.
#include <gtest/gtest.h>

#include <filesystem>

#include "mail_server.h"
#include "migration/migration.h"
#include "scripted_imap.h"
#include "temp_dir.h"

namespace qo {
namespace {

namespace fs = std::filesystem;
using test::MailServer;
using test::make_message;
using test::ScriptedImapServer;
using S = ScriptedImapServer;

std::string literal(const std::string& bytes) {
  return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

std::string header_of(const std::string& message) {
  return message.substr(0, message.find("\r\n\r\n") + 4);
}

const std::string kPlain = R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 6 1))";
const std::string kMixed =
    R"((("text" "plain" NIL NIL NIL "7bit" 4 1)("application" "pdf" ("name" "a.pdf") NIL NIL )"
    R"("base64" 8 NIL ("attachment" ("filename" "a.pdf")) NIL) "mixed" ("boundary" "b")))";

// The answer to UID FETCH n (BODY.PEEK[HEADER] BODYSTRUCTURE): `before` first, then the real one.
std::string inspect_reply(const std::string& tag, uint32_t uid, const std::string& message,
                          const std::string& structure, const std::string& before = "") {
  return before + "* 9 FETCH (UID " + std::to_string(uid) + " BODY[HEADER] " +
         literal(header_of(message)) + " BODYSTRUCTURE " + structure + ")\r\n" + tag +
         " OK done\r\n";
}

std::string body_reply(const std::string& tag, uint32_t uid, const std::string& message,
                       const std::string& before = "") {
  return before + "* 9 FETCH (UID " + std::to_string(uid) + " BODY[] " + literal(message) +
         ")\r\n" + tag + " OK done\r\n";
}

TEST(MigrationFetchMatch, OnlyResponsesCarryingWhatWasAskedCount) {
  MailServer& server = MailServer::get();
  server.reset("bob");
  const std::string first = make_message("first", "ann@example.org", "bob@example.net", "<1@x>");
  const std::string again = make_message("again", "ann@example.org", "bob@example.net", "<1@x>");
  const std::string with_file = make_message("file", "ann@example.org", "x@y", "<3@x>");
  const std::string last = make_message("last", "ann@example.org", "x@y", "<4@x>");
  const std::string examine = "* 4 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n";

  ScriptedImapServer source({
      S::send("* OK ready\r\n"), S::line(), S::send("a1 OK\r\n"),  // LOGIN
      S::line(), S::send("* STATUS INBOX (MESSAGES 4 UIDNEXT 8 UIDVALIDITY 7)\r\na2 OK\r\n"),
      S::line(), S::send(examine + "a3 OK [READ-ONLY] done\r\n"),  // EXAMINE
      S::line(), S::send("* SEARCH 4 5 6 7\r\na4 OK done\r\n"),    // UID SEARCH UID 1:7
      // The filters decide from one pass over the headers, then the kept bodies are fetched.
      S::line(), S::send(inspect_reply("a5", 4, first, kPlain)),  //
      // A flag change for UID 5 comes first: the duplicate test must wait for the header.
      S::line(),
      S::send(inspect_reply("a6", 5, again, kPlain, "* 2 FETCH (UID 5 FLAGS (\\Seen))\r\n")),
      // A response with the header only: the attachment test must wait for the structure.
      S::line(),
      S::send(inspect_reply(
          "a7", 6, with_file, kMixed,
          "* 3 FETCH (UID 6 BODY[HEADER] " + literal(header_of(with_file)) + ")\r\n")),
      S::line(), S::send(inspect_reply("a8", 7, last, kPlain)),  //
      S::line(), S::send(body_reply("a9", 4, first)),            //
      // A flag change before the body: the body is the message's own.
      S::line(), S::send(body_reply("a10", 7, last, "* 4 FETCH (UID 7 FLAGS (\\Seen))\r\n")),
      S::line(), S::send("* BYE\r\na11 OK bye\r\n"),  // LOGOUT
  });

  test::TempDir history_dir("qo-migfetch");
  const fs::path& history = history_dir.path();
  FilterSettings filters;
  filters.remove_duplicates = true;
  filters.exclude_attachments = true;
  std::vector<std::pair<uint32_t, uint32_t>> reports;
  MigrationProgressFn progress = [&](uint32_t c, uint32_t t, const std::string&) {
    reports.emplace_back(c, t);
  };
  Status st = migrate_mailboxes({"INBOX"}, filters, source.account(), server.account("bob"), "Copy",
                                std::make_shared<ControlByte>(), progress, history);
  ASSERT_TRUE(st) << st.error();

  auto copied = server.read("bob", "Copy");
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied[0].bytes, first);
  EXPECT_EQ(copied[1].bytes, last);
  auto lines = source.received_lines();
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[5], "a6 UID FETCH 5 (BODY.PEEK[HEADER] BODYSTRUCTURE)");
  EXPECT_EQ(lines[9], "a10 UID FETCH 7 BODY.PEEK[]");
  EXPECT_EQ(lines[10], "a11 LOGOUT");
  // Two skips, two copies: the last report counts both against the lowered total.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(2u, 2u));
}

}  // namespace
}  // namespace qo
