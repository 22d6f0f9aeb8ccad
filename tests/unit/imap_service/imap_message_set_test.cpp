#include "imap_service/imap_message_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qo::imap {
namespace {

// Which numbers a set holds decides which command a FETCH response is routed to: a number the set
// misses leaves the response unread, one it wrongly holds hands it to the wrong command.
TEST(MessageSet, HoldsExactlyTheNumbersItNames) {
  struct Case {
    std::string set;
    std::vector<uint32_t> in, out;
  } cases[] = {
      {"7", {7}, {0, 6, 8}},
      {"1:3,5", {1, 2, 3, 5}, {0, 4, 6}},
      {"5:3", {3, 4, 5}, {2, 6}},  // written high to low
      // out of order and overlapping
      {"9,2:4,3:6,20:20", {2, 3, 4, 5, 6, 9, 20}, {1, 7, 8, 10, 19, 21}},
      {"4294967295", {4294967295u}, {0, 4294967294u}},
      {"0", {0}, {1}},
      // '*' is the last message, whichever number that is: any number may be it.
      {"*", {0, 1, 4294967295u}, {}},
      {"3:*", {1, 2, 3, 100}, {}},
      {"1,*", {1, 2, 3000}, {}},
  };
  for (const auto& c : cases) {
    auto set = MessageSet::parse(c.set);
    ASSERT_TRUE(set) << c.set;
    for (uint32_t n : c.in) EXPECT_TRUE(set->contains(n)) << c.set << " holds " << n;
    for (uint32_t n : c.out) EXPECT_FALSE(set->contains(n)) << c.set << " lacks " << n;
  }
}

TEST(MessageSet, RefusesWhatIsNoSet) {
  for (std::string bad : {"", ",", "1,", ",1", "1,,2", "1:", ":1", "1:2:3", "a", "1:b", "-1", "+1",
                          " 1", "1 ", "4294967296", "1:4294967296", "**", "1;2"}) {
    EXPECT_FALSE(MessageSet::parse(bad)) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace qo::imap
