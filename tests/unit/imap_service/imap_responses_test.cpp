/*
 * Tests the readers that turn one framed response line into typed values. classify splits a line
 * into kind, tag, word, an optional leading number and the rest. The rest, still ending in its
 * line end, is the input that read_status_text, read_list, read_status, read_fetch and read_search
 * take. Each reader returns a value or an error text. read_fetch gives a view whose message and
 * sections also read the same from ImapFetched::from.
 */
#include "imap_service/imap_responses.h"

#include <gtest/gtest.h>

#include <string>

namespace qo::imap {
namespace {

// A number is read only when a numeric word comes before the response word, as in "* 23 EXISTS".
// The largest is 4294967295. The rest keeps the line end, and a continuation has an empty tag and
// word.
TEST(Classify, SplitsTaggedUntaggedAndContinuation) {
  struct Case {
    std::string line;
    ResponseLine::Kind kind;
    std::string tag, word;
    std::optional<uint32_t> number;
    std::string rest;
  } cases[] = {
      {"* OK [CAPABILITY IMAP4rev1] ready\r\n",
       ResponseLine::Kind::Untagged,
       "",
       "OK",
       {},
       "[CAPABILITY IMAP4rev1] ready\r\n"},
      {"* 23 EXISTS\r\n", ResponseLine::Kind::Untagged, "", "EXISTS", 23, "\r\n"},
      {"* 4294967295 EXPUNGE\r\n", ResponseLine::Kind::Untagged, "", "EXPUNGE", 4294967295u,
       "\r\n"},
      {"* SEARCH\r\n", ResponseLine::Kind::Untagged, "", "SEARCH", {}, "\r\n"},
      {"a7 NO [TRYCREATE] no such mailbox\r\n",
       ResponseLine::Kind::Tagged,
       "a7",
       "NO",
       {},
       "[TRYCREATE] no such mailbox\r\n"},
      {"a1 OK\r\n", ResponseLine::Kind::Tagged, "a1", "OK", {}, "\r\n"},
      {"+ eyJzdGF0dXMiOiI0MDEifQ==\r\n",
       ResponseLine::Kind::Continuation,
       "",
       "",
       {},
       "eyJzdGF0dXMiOiI0MDEifQ==\r\n"},
      {"+\r\n", ResponseLine::Kind::Continuation, "", "", {}, "\r\n"},
  };
  for (const auto& c : cases) {
    auto r = classify(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error();
    EXPECT_EQ(r->kind, c.kind) << c.line;
    EXPECT_EQ(r->tag, c.tag) << c.line;
    EXPECT_EQ(r->word, c.word) << c.line;
    EXPECT_EQ(r->number, c.number) << c.line;
    EXPECT_EQ(r->rest, c.rest) << c.line;
  }
  // Refused: no word after "*", 4294967296, which overflows 32 bits, a number with no word, an
  // empty tag, a tag with no word, and a line with no line end.
  for (std::string bad :
       {"*\r\n", "* \r\n", "* 4294967296 EXISTS\r\n", "* 5\r\n", " OK\r\n", "a1\r\n", "a1 OK"}) {
    EXPECT_FALSE(classify(bad).ok()) << bad;
  }
}

// The code is the text inside the leading brackets, and parentheses inside it are kept. The line
// end is dropped from the text. An unclosed bracket makes the whole rest into text with an empty
// code.
TEST(StatusText, SplitsCodeAndText) {
  struct Case {
    std::string rest, code, text;
  } cases[] = {
      {"[AUTHENTICATIONFAILED] Authentication failed.\r\n", "AUTHENTICATIONFAILED",
       "Authentication failed."},
      {"Logged in\r\n", "", "Logged in"},
      {"[READ-ONLY]\r\n", "READ-ONLY", ""},
      {"\r\n", "", ""},
      {"[PERMANENTFLAGS (\\Seen \\*)] Flags permitted.\r\n", "PERMANENTFLAGS (\\Seen \\*)",
       "Flags permitted."},
      {"[unclosed code\r\n", "", "[unclosed code"},
  };
  for (const auto& c : cases) {
    auto st = read_status_text(c.rest);
    EXPECT_EQ(st.code, c.code) << c.rest;
    EXPECT_EQ(st.text, c.text) << c.rest;
  }
}

// A NIL delimiter reads as absent. The name may be an atom, a quoted string or a literal, and
// escapes are undone. Refused: missing attributes or name, a non-atom attribute, a list used as
// delimiter or name, and a trailing word.
TEST(ReadList, DelimiterAndNameForms) {
  struct Case {
    std::string rest;
    std::vector<std::string> attributes;
    std::optional<std::string> delimiter;
    std::string name;
  } cases[] = {
      {"(\\HasNoChildren) \"/\" INBOX\r\n", {"\\HasNoChildren"}, "/", "INBOX"},
      {"() \".\" \"Sent Items\"\r\n", {}, ".", "Sent Items"},
      {"(\\Noselect \\HasChildren) NIL \"\"\r\n",
       {"\\Noselect", "\\HasChildren"},
       std::nullopt,
       ""},
      {"() \"\\\\\" {9}\r\nodd\"name\\\r\n", {}, "\\", "odd\"name\\"},
      {"() \"/\" \"a\\\"b\"\r\n", {}, "/", "a\"b"},
  };
  for (const auto& c : cases) {
    auto m = read_list(c.rest);
    ASSERT_TRUE(m.ok()) << c.rest << ": " << m.error();
    EXPECT_EQ(m->attributes, c.attributes) << c.rest;
    EXPECT_EQ(m->delimiter, c.delimiter) << c.rest;
    EXPECT_EQ(m->name, c.name) << c.rest;
  }
  for (std::string bad : {"\"/\" INBOX\r\n", "() \"/\"\r\n", "(\"x\") \"/\" a\r\n",
                          "() (a) INBOX\r\n", "() \"/\" (a)\r\n", "() \"/\" a b\r\n"}) {
    EXPECT_FALSE(read_list(bad).ok()) << bad;
  }
}

// Items are read by name in any order, and HIGHESTMODSEQ is skipped. Items not sent stay absent,
// as uid_validity does here. An item with no value, a non-number, an overflow, a missing list or a
// missing mailbox is refused.
TEST(ReadStatus, ItemsInAnyOrderUnknownSkipped) {
  auto st = read_status("\"Sent Items\" (UIDNEXT 9 MESSAGES 3 HIGHESTMODSEQ 77 UNSEEN 1)\r\n");
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->mailbox, "Sent Items");
  EXPECT_EQ(st->messages, 3u);
  EXPECT_EQ(st->uid_next, 9u);
  EXPECT_EQ(st->unseen, 1u);
  EXPECT_FALSE(st->uid_validity.has_value());
  auto empty = read_status("INBOX ()\r\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->messages.has_value());
  for (std::string bad : {"INBOX (MESSAGES)\r\n", "INBOX (MESSAGES x)\r\n",
                          "INBOX (MESSAGES 4294967296)\r\n", "INBOX\r\n", "(MESSAGES 1)\r\n"}) {
    EXPECT_FALSE(read_status(bad).ok()) << bad;
  }
}

TEST(ReadFetch, ItemsInAnyOrder) {
  std::string rest =
      "(FLAGS (\\Seen $Label) RFC822.SIZE 1234 UID 42 INTERNALDATE \"05-Mar-2024 10:00:00 +0000\" "
      "X-GM-LABELS (\\Important) RFC822.HEADER {10}\r\nSubject:\r\n BODYSTRUCTURE (\"TEXT\" "
      "\"PLAIN\" NIL) BODY[] {4}\r\nfull BODY[HEADER.FIELDS (FROM)] NIL ENVELOPE (NIL NIL) "
      "RFC822 \"q\\\"x\")\r\n";
  auto v = read_fetch(7, rest);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->seq, 7u);
  EXPECT_EQ(v->uid, 42u);
  EXPECT_EQ(v->size, 1234u);
  ASSERT_TRUE(v->flags.has_value());
  EXPECT_EQ(v->flags->size(), 2u);
  EXPECT_EQ(v->internal_date, "05-Mar-2024 10:00:00 +0000");
  EXPECT_EQ(v->header, "Subject:\r\n");
  EXPECT_EQ(v->bodystructure, "(\"TEXT\" \"PLAIN\" NIL)");
  EXPECT_EQ(v->section(""), "full");
  EXPECT_FALSE(v->section("header.fields (from)").has_value());  // NIL
  EXPECT_EQ(v->rfc822, "q\"x");  // a quoted value with an escape, unescaped
  EXPECT_EQ(v->message(), "q\"x");

  ImapFetched owned = ImapFetched::from(*v);
  EXPECT_EQ(owned.message(), "q\"x");
  EXPECT_EQ(owned.section(""), "full");
}

// RFC822 NIL leaves message() absent. The refused cases cover an item with no value, a non-number,
// trailing text, no enclosing list, a negative size, a list or a bare flag where another kind is
// expected, a NIL BODYSTRUCTURE and a list used as an item name.
TEST(ReadFetch, AbsentItemsAndErrors) {
  auto v = read_fetch(3, "(RFC822 NIL)\r\n");
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->uid.has_value());
  EXPECT_FALSE(v->message().has_value());
  for (std::string bad :
       {"(UID)\r\n", "(UID x)\r\n", "(UID 1) x\r\n", "UID 1\r\n", "(RFC822.SIZE -1)\r\n",
        "(RFC822 (a))\r\n", "(FLAGS \\Seen)\r\n", "(BODYSTRUCTURE NIL)\r\n", "((UID) 1)\r\n"}) {
    EXPECT_FALSE(read_fetch(1, bad).ok()) << bad;
  }
}

// A message nested past the list limit (a server nests its BODYSTRUCTURE as deep as the parts go,
// Dovecot to about 100 levels) still gives a FETCH response: the items around it are read and the
// structure is kept as its text.
TEST(ReadFetch, ABodyStructureNestedPastTheListLimitIsKeptAsText) {
  // Wraps the inner text in depth pairs of parentheses.
  auto nested = [](size_t depth, std::string_view inner) {
    return std::string(depth, '(') + std::string(inner) + std::string(depth, ')');
  };
  struct Case {
    std::string structure;
  };
  const Case cases[] = {
      {nested(Limits{}.max_depth + 1, "\"TEXT\" \"PLAIN\" NIL")},
      {nested(103, "\"MESSAGE\" \"RFC822\"")},
      // Parentheses inside quoted strings and literals are no lists.
      {nested(200, "\"a ) (\" {5}\r\n)) ((\"b\\\")\" x")},
      {"(" + nested(100000, "") + " \"MIXED\")"},
  };
  // UID and RFC822.SIZE sit on both sides of the structure, so reading has to resume after the
  // kept text. The structure must also come back byte for byte.
  for (const Case& c : cases) {
    const std::string rest = "(UID 9 BODYSTRUCTURE " + c.structure + " RFC822.SIZE 12)\r\n";
    auto v = read_fetch(4, rest);
    ASSERT_TRUE(v.ok()) << v.error() << " " << c.structure.substr(0, 80);
    EXPECT_EQ(v->uid, 9u);
    EXPECT_EQ(v->size, 12u);
    EXPECT_EQ(v->bodystructure, c.structure);
  }
  // Still refused: a deep list that never closes.
  EXPECT_EQ(read_fetch(4, "(UID 9 BODYSTRUCTURE " + std::string(100, '(') + ")\r\n").error(),
            "unterminated list");
}

TEST(ReadSearch, ManyNumbersOnOneLine) {
  std::string rest;
  for (uint32_t i = 1; i <= 100000; ++i) rest += " " + std::to_string(i * 3);
  rest += "\r\n";
  std::vector<uint32_t> out;
  // substr(1) drops the leading space added by the loop.
  ASSERT_TRUE(read_search(rest.substr(1), out).ok());
  ASSERT_EQ(out.size(), 100000u);
  EXPECT_EQ(out.front(), 3u);
  EXPECT_EQ(out.back(), 300000u);

  out.clear();
  EXPECT_TRUE(read_search("\r\n", out).ok());
  EXPECT_TRUE(out.empty());
  for (std::string bad : {"1 x\r\n", "1,2\r\n", "4294967296\r\n", "-1\r\n"}) {
    EXPECT_FALSE(read_search(bad, out).ok()) << bad;
  }
}

// The limit counts the whole vector across calls. The second line adds 3, reaching the limit of 3,
// then fails at 4 and leaves the numbers read so far in place.
TEST(ReadSearch, StopsAtTheCountLimitAcrossLines) {
  std::vector<uint32_t> out;
  ASSERT_TRUE(read_search("1 2\r\n", out, 3).ok());
  auto s = read_search("3 4 5\r\n", out, 3);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), kTooManyNumbers);
  EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace qo::imap
