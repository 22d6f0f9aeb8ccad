// The messages a FETCH asks for, as the client routes the responses: numbers and ranges "a:b"
// joined by ',' (a sequence set).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace qo::imap {

class MessageSet {
 public:
  // The set `set` names; nullopt when it is no such list (empty, an empty or non-numeric member,
  // a number past 2^32 - 1). A range may be written high to low. A member that holds '*' (the
  // last message, whichever number that is) makes the set hold every number.
  static std::optional<MessageSet> parse(std::string_view set);

  bool contains(uint32_t n) const;

 private:
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;  // sorted, merged
  bool all_ = false;
};

}  // namespace qo::imap
