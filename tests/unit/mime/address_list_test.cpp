/*
 * Checks read_mailboxes, which turns an address-list header value into mailboxes with a display
 * name, an address and a group-membership flag, and read_mailboxes_in_pieces, which also takes a
 * piece size. shown renders a list as one string so whole lists compare at once. The piece tests
 * require every piece size to give what one uncut reading gives, over hand-picked odd values and
 * thousands built from random fragments. The last test feeds display names of about 1.2 MB.
 */
#include "mime/address_list.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "fragment_strings.h"

namespace qo {
namespace {

// Each mailbox becomes [name|address], or [name|address|g] for a group member, so an empty name
// shows as [|address].
std::string shown(const std::vector<Mailbox>& list) {
  std::string out;
  for (const auto& m : list) out += "[" + m.name + "|" + m.address + (m.in_group ? "|g]" : "]");
  return out;
}

// times counts down to zero, so zero gives an empty string.
std::string repeated(std::string_view unit, size_t times) {
  std::string out;
  while (times-- > 0) out += unit;
  return out;
}

// Names may be quoted, or left bare with commas in them when an angle address follows. Members of
// a group carry the flag, but an address after the group's closing ";" does not, and nested groups
// flatten to their members. An empty value and a value whose quote never closes both give no
// mailboxes.
TEST(AddressList, ReadsNamesAddressesAndGroupMembersInOrder) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  const Case cases[] = {
      {"Alice Example <alice@example.org>, bob@example.org",
       "[Alice Example|alice@example.org][|bob@example.org]"},
      {"\"Doe, John\" <j@example.org>, Doe, Jane <jane@example.org>",
       "[Doe, John|j@example.org][Doe, Jane|jane@example.org]"},
      {"=?UTF-8?B?Wm/DqyDOqW1lZ2E=?= <zoe@example.org>",
       "[Zo\xC3\xAB \xCE\xA9mega|zoe@example.org]"},
      // A name split into Base64 words inside a character is joined before GMime reads it.
      {"=?UTF-8?B?Wm/D?= =?UTF-8?B?qw==?= <zoe@example.org>", "[Zo\xC3\xAB|zoe@example.org]"},
      {"team: a@example.org, B <b@example.org>; c@example.org",
       "[|a@example.org|g][B|b@example.org|g][|c@example.org]"},
      {"outer: inner: a@example.org;; b@example.org", "[|a@example.org|g][|b@example.org]"},
      // Colons in quoted names, comments and angle brackets open no group.
      {repeated("\"Re: a\" <a@example.org>, ", 150) + "(note: x) <@route:b@example.org>",
       repeated("[Re: a|a@example.org]", 150) + "[|b@example.org]"},
      {"", ""},
      {"\"unclosed, x@example.org", ""},
  };
  // The raw value is printed on failure so the failing case can be found.
  for (const auto& c : cases) EXPECT_EQ(shown(read_mailboxes(c.raw)), c.expected) << c.raw;
}

// Alternates a quoted plain name with one encoded word per recipient over 10,000 entries.
// EXPECT_TRUE on == keeps a failure from printing two strings of several hundred kilobytes.
TEST(AddressList, TenThousandRecipientsAreReadWhole) {
  std::string raw, expected;
  for (int i = 0; i < 10000; ++i) {
    const std::string address = "p" + std::to_string(i) + "@example.org";
    raw += (i ? ", " : "") + std::string(i % 2 ? "=?UTF-8?B?Wm/Dqw==?=" : "\"Person\"") + " <" +
           address + ">";
    expected += "[" + std::string(i % 2 ? "Zo\xC3\xAB" : "Person") + "|" + address + "]";
  }
  EXPECT_TRUE(shown(read_mailboxes(raw)) == expected);
}

TEST(AddressList, GroupsNestedPastTheLimitAreRefusedNotACrash) {
  // kMaxGroupDepth nested "g:" openers are still read. One more level, from the "g:" after the
  // comma, empties the whole result, including the mailbox read before it.
  const std::string deepest_read = repeated("g:", kMaxGroupDepth) + "a@example.org";
  EXPECT_EQ(shown(read_mailboxes(deepest_read)), "[|a@example.org|g]");
  EXPECT_EQ(shown(read_mailboxes("x@example.org, g:" + deepest_read)), "");
  // Deep enough to overflow the stack when read level by level.
  EXPECT_EQ(shown(read_mailboxes(repeated("a:", 200000) + "b@example.org")), "");
}

// GMime reading the whole value in one call: what read_mailboxes gave before it decoded the
// names of long values in pieces (a value is never past this size).
std::string whole(std::string_view raw) {
  return shown(read_mailboxes_in_pieces(raw, std::numeric_limits<size_t>::max()));
}

std::string in_pieces(std::string_view raw, size_t piece) {
  return shown(read_mailboxes_in_pieces(raw, piece));
}

// Values cover encoded words inside quotes, comments and group names; commas and quotes inside
// encoded words; escaped and broken word marks; unclosed words; unknown charsets; raw non-UTF-8
// bytes; tabs and carriage returns between words; an encoded NUL; a literal address; a route; and
// the empty string.
TEST(AddressListPieces, OrdinaryAndOddListsReadAsTheWhole) {
  const char* const values[] = {
      "=?UTF-8?B?Wm/DqyDOqW1lZ2E=?= <zoe@example.org>, =?utf-8?q?B=C3=B6b?= <b@example.org>",
      "\"=?utf-8?q?quoted?= name\" <q@example.org>, \"Doe, =?utf-8?q?J?=\" <j@example.org>",
      "Doe, =?utf-8?q?Jane?= <jane@example.org>",
      "=?utf-8?q?a,b?= <x@example.org>, =?utf-8?q?a\"b?= <y@example.org>, c@example.org",
      "x@example.org (=?utf-8?q?Name?= in a comment), (=?utf-8?q?lead?=) y@example.org",
      "team: =?utf-8?q?A?= <a@example.org>, b@example.org; =?utf-8?q?C?= <c@example.org>",
      "=?utf-8?q?team?=: a@example.org;",
      "\"=\\?utf-8?q?x?=\" <x@example.org>, =\"?utf-8?q?y?=\" <y@example.org>",
      "a?b~c <x?y@ex~ample.org>, ~? <~~@example.org>, =?utf-8?q?~?= <t@example.org>",
      "  =?utf-8?q?x?=  =?utf-8?q?y?= z  <x@example.org>",
      "=?utf-8?q?_lead?= <l@example.org>, =?utf-8?q?trail_?= <t@example.org>",
      "broken =?UTF-8?B?R3LD =?UTF-8?B?R3LD words <b@example.org>",
      "broken =?UTF-8?B?R3LD then =?utf-8?q?closed?= at last <b@example.org>",
      "=?utf-8?q?a?=\t=?utf-8?q?b?=\r=?utf-8?q?c?= <c@example.org>",
      "=?=?=?=? ?=?= ?? <q@example.org>, ends =?abc? <e@example.org>",
      "raw latin1 caf\xE9 =?utf-8?q?x?= <r@example.org>, \xD0\xB6 =?utf-8?q?y?= <s@example.org>",
      "=?x-unknown?B?/w==?= =?utf-8?q?bad=FF?= <u@example.org>",
      "an encoded NUL =?UTF-8?B?AA==?= ends it <n@example.org>",
      "=?UTF-8?B?Wm/D?= =?UTF-8?B?qw==?= <zoe@example.org>",
      "=?utf-8?q?no_address?=, =?utf-8?q?x?= <x@[127.0.0.1]>, <@route:y@example.org>",
      "\"unclosed =?utf-8?q?a?= <x@example.org>",
      "=?utf-8?q?a.b?= <x@example.org>, a.b <y@example.org>, =?utf-8?q?x?=@example.org",
      "",
  };
  // Each value is read uncut and in pieces of 0, 5 and 64 bytes. 0 is passed to
  // read_mailboxes_in_pieces as it stands.
  constexpr size_t kPieceSizes[] = {0, 5, 64};
  // reads_as_whole gathers every piece size that differs into one failure message that names the
  // value.
  for (const char* v : values) EXPECT_TRUE(reads_as_whole(v, kPieceSizes, whole, in_pieces));
}

// Lists strung together from the fragments GMime's address and phrase readers turn on: every
// reading must give the mailboxes of the whole list.
TEST(AddressListPieces, MixedFragmentsReadAsTheWhole) {
  const char* const fragments[] = {",",
                                   " ",
                                   "\t",
                                   "\r",
                                   "<",
                                   ">",
                                   "@",
                                   ":",
                                   ";",
                                   "\"",
                                   "\\",
                                   "(",
                                   ")",
                                   ".",
                                   "[",
                                   "]",
                                   "~",
                                   "?",
                                   "=",
                                   "=?",
                                   "?=",
                                   "?Q?",
                                   "?B?",
                                   "a",
                                   "Bob",
                                   "x@example.org",
                                   "<a@example.org>",
                                   "=?utf-8?q?",
                                   "=?UTF-8?B?",
                                   "R3LD",
                                   "=E9",
                                   "_",
                                   "\xE9",
                                   "\xD0\xB6",
                                   "=?utf-8?q?w?=",
                                   "=?UTF-8?B?R3LDvMOfZSA=?=",
                                   "=?ISO-8859-1?Q?caf=E9?=",
                                   "=?abc def",
                                   "=?utf-8*de?q?a?=",
                                   "=?UTF-8?B?AA==?=",
                                   "~?",
                                   "~~",
                                   "\\?",
                                   "\"=?",
                                   "?=\""};
  // Two piece sizes keep 3000 values affordable.
  constexpr size_t kPieceSizes[] = {0, 9};
  // fragment_strings uses a fixed seed, so each run tries the same values. ASSERT stops at the
  // first mismatch instead of printing thousands.
  for (const std::string& v : fragment_strings(fragments, "", 3000))
    ASSERT_TRUE(reads_as_whole(v, kPieceSizes, whole, in_pieces));
}

// One display name of about 1.2 MB, of the shapes a hostile or broken message holds, comes out
// whole.
TEST(AddressListPieces, HugeDisplayNamesComeOutWhole) {
  // The divisors are the lengths of the repeated units: 26 bytes for the unclosed word and 22 for
  // "Doe, =?utf-8?q?Jane?= ". Each text therefore comes close to kBytes.
  constexpr size_t kBytes = 1'200'000;
  const std::string unclosed = repeated("=?utf-8?q?Gr=C3=BC=C3=9Fe ", kBytes / 26);
  const std::string piece =
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln ";
  const auto [words, words_text] = base64_words_to(piece, kBytes);
  const std::string commas = repeated("Doe, =?utf-8?q?Jane?= ", kBytes / 22);
  struct Case {
    const char* what;
    std::string raw;
    std::string expected;
  };
  // Unclosed words are expected back as written. Each comma unit decodes to the 10-byte "Doe, Jane
  // ", so 1,200,000 / 22 = 54,545 units give 545,450 bytes. Every expected name drops its final
  // space, leaving 545,449 here.
  const Case cases[] = {
      {"encoded words that never end", unclosed + "<a@example.org>, b@example.org",
       "[" + unclosed.substr(0, unclosed.size() - 1) + "|a@example.org][|b@example.org]"},
      {"a quoted name of them", "\"" + unclosed + "\" <a@example.org>",
       "[" + unclosed.substr(0, unclosed.size() - 1) + "|a@example.org]"},
      {"encoded words", words + "<a@example.org>",
       "[" + words_text.substr(0, words_text.size() - 1) + "|a@example.org]"},
      {"a name that goes on past commas", commas + "<a@example.org>",
       "[" + repeated("Doe, Jane ", kBytes / 22 * 10).substr(0, kBytes / 22 * 10 - 1) +
           "|a@example.org]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = shown(read_mailboxes(c.raw));
    // Comparing sizes first gives a readable failure for a length mismatch. The == inside
    // EXPECT_TRUE avoids printing megabyte strings.
    EXPECT_EQ(got.size(), c.expected.size());
    EXPECT_TRUE(got == c.expected);
  }
}

}  // namespace
}  // namespace qo
