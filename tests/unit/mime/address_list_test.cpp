#include "mime/address_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qo {
namespace {

std::string shown(const std::vector<Mailbox>& list) {
  std::string out;
  for (const auto& m : list) out += "[" + m.name + "|" + m.address + (m.in_group ? "|g]" : "]");
  return out;
}

std::string repeated(std::string_view unit, size_t times) {
  std::string out;
  while (times-- > 0) out += unit;
  return out;
}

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
  for (const auto& c : cases) EXPECT_EQ(shown(read_mailboxes(c.raw)), c.expected) << c.raw;
}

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
  const std::string deepest_read = repeated("g:", kMaxGroupDepth) + "a@example.org";
  EXPECT_EQ(shown(read_mailboxes(deepest_read)), "[|a@example.org|g]");
  EXPECT_EQ(shown(read_mailboxes("x@example.org, g:" + deepest_read)), "");
  // Deep enough to overflow the stack when read level by level.
  EXPECT_EQ(shown(read_mailboxes(repeated("a:", 200000) + "b@example.org")), "");
}

}  // namespace
}  // namespace qo
