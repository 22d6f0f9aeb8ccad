/*
 * Tests the duplicate key. find_message_id picks the first Message-ID from a raw header block, and
 * duplicate_key builds a set key from that id, or from folder and UID when there is none.
 */
#include "source_reading/duplicate_key.h"

#include <gtest/gtest.h>

#include <set>

namespace qo {
namespace {

// The name matches regardless of case and with space before the colon, and folded lines are
// joined. Bare LF ends lines, only the header up to the first blank line is searched, and a blank
// value counts as none.
TEST(DuplicateKey, FindsTheFirstMessageIdOfTheHeader) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"From: a@b\r\nMessage-ID: <1@x>\r\nSubject: s\r\n\r\n", "<1@x>"},
      {"message-id:<2@x>\r\n\r\n", "<2@x>"},
      {"MESSAGE-ID :  <3@x>  \r\n\r\n", "<3@x>"},
      {"Message-ID:\r\n <4@x>\r\nTo: t\r\n\r\n", "<4@x>"},    // folded
      {"Message-ID: <5@x>\nMessage-ID: <6@x>\n\n", "<5@x>"},  // bare LF, first wins
      {"X-Message-ID: <7@x>\r\n\r\n", std::nullopt},
      {"Subject: s\r\n\r\nMessage-ID: <in body>\r\n", std::nullopt},
      {"Message-ID:   \r\n\r\n", std::nullopt},  // blank is none
      {"Message-ID:\r\n \t\r\nFrom: a\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(find_message_id(header), expected) << header;
  }
}

// An id key never equals a folder-UID key, even when the id text looks like one, and an id key
// ignores folder and UID.
TEST(DuplicateKey, KeysOfTheTwoKindsNeverCollide) {
  std::set<std::string> keys;
  keys.insert(duplicate_key(std::string("INBOX_4711"), "X", 1));
  keys.insert(duplicate_key(std::nullopt, "INBOX", 4711));
  keys.insert(duplicate_key(std::nullopt, "Sent", 4711));  // same UID, other folder
  keys.insert(duplicate_key(std::string("<a@b>"), "INBOX", 1));
  EXPECT_EQ(keys.size(), 4u);
  // The same Message-ID in two folders is the same key.
  EXPECT_EQ(duplicate_key(std::string("<a@b>"), "INBOX", 1),
            duplicate_key(std::string("<a@b>"), "Archive", 9));
}

}  // namespace
}  // namespace qo
