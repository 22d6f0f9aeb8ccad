/*
 * Parses an IMAP sequence set into sorted, merged ranges of numbers and answers membership with
 * one binary search over them; any member holding '*' instead makes contains true for every
 * number.
 */
#include "imap_service/imap_message_set.h"

#include <algorithm>
#include <iterator>

#include "imap_service/imap_responses.h"

namespace qo::imap {

std::optional<MessageSet> MessageSet::parse(std::string_view set) {
  MessageSet m;
  size_t pos = 0;
  for (;;) {
    // With no comma left, find gives npos and min turns it into the text's end, so the last member
    // reads to the end.
    size_t comma = std::min(set.find(',', pos), set.size());
    std::string_view range = set.substr(pos, comma - pos);
    size_t colon = range.find(':');
    std::string_view a = range.substr(0, colon);
    std::string_view b = colon == std::string_view::npos ? a : range.substr(colon + 1);
    auto lo = a == "*" ? UINT32_MAX : parse_u32(a);
    auto hi = b == "*" ? UINT32_MAX : parse_u32(b);
    if (!lo || !hi) return std::nullopt;
    if (a == "*" || b == "*") m.all_ = true;
    // Each range is stored low first: "5:2" and "2:5" both give (2,5), and "7" gives (7,7).
    m.ranges_.emplace_back(std::min(*lo, *hi), std::max(*lo, *hi));
    if (comma == set.size()) break;
    pos = comma + 1;
  }
  // Sorted and merged, so one binary search answers contains().
  std::sort(m.ranges_.begin(), m.ranges_.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& r : m.ranges_) {
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  m.ranges_ = std::move(merged);
  return m;
}

bool MessageSet::contains(uint32_t n) const {
  if (all_) return true;
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), std::pair(n, UINT32_MAX));
  return after != ranges_.begin() && std::prev(after)->second >= n;
}

}  // namespace qo::imap
