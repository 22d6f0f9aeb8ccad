// Strings strung together from fragments or repeated, for tests that read odd header values two
// ways and compare.
#pragma once

#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qo {

// `count` strings, each `lead` and then up to 23 of `fragments` picked at random (from a fixed
// seed, so every run tries the same strings).
inline std::vector<std::string> fragment_strings(std::span<const char* const> fragments,
                                                 std::string_view lead, int count) {
  std::mt19937 random(20261215);
  std::uniform_int_distribution<size_t> pick(0, fragments.size() - 1);
  std::vector<std::string> out;
  for (int round = 0; round < count; ++round) {
    std::string v(lead);
    for (size_t n = random() % 24; n > 0; --n) v += fragments[pick(random)];
    out.push_back(std::move(v));
  }
  return out;
}

// `unit` repeated until the text holds at least `bytes` bytes.
inline std::string repeated_to(std::string_view unit, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

}  // namespace qo
