// Strings strung together from fragments or repeated, for tests that read odd header values two
// ways and compare, and the comparison.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/base64.h"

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

struct EncodedWords {
  std::string words;
  std::string text;  // what the words decode to
};

// Base64 encoded words of `text`, one after another, until they hold at least `bytes` bytes.
inline EncodedWords base64_words_to(std::string_view text, size_t bytes) {
  EncodedWords out;
  while (out.words.size() < bytes) {
    out.words += "=?UTF-8?B?" + base64::encode(text) + "?= ";
    out.text += text;
  }
  return out;
}

// Whether every reading of `value` in pieces of `piece_sizes` shows as its whole reading does:
// `whole(value)` and `in_pieces(value, piece_size)` show a reading as text.
template <typename Whole, typename InPieces>
testing::AssertionResult reads_as_whole(std::string_view value, std::span<const size_t> piece_sizes,
                                        Whole whole, InPieces in_pieces) {
  const std::string want = whole(value);
  testing::AssertionResult result = testing::AssertionSuccess();
  for (size_t piece : piece_sizes) {
    const std::string got = in_pieces(value, piece);
    if (got == want) continue;
    if (result) result = testing::AssertionFailure() << "value " << testing::PrintToString(value);
    result << "\n  in pieces of " << piece << ": " << testing::PrintToString(got)
           << "\n  whole: " << testing::PrintToString(want);
  }
  return result;
}

}  // namespace qo
