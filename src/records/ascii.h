// ASCII letters and case: the one set of case helpers of the program. Bytes outside A-Z and a-z
// (digits, punctuation, every byte of a UTF-8 sequence) are never changed and compare only to
// themselves, whatever the process locale.
#pragma once

#include <string>
#include <string_view>

namespace qo::ascii {

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

constexpr char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// `text` with every letter in lower (upper) case.
std::string lower(std::string_view text);
std::string upper(std::string_view text);

// The ASCII white space characters: space, tab, line feed, vertical tab, form feed, carriage
// return (what isspace() takes in the "C" locale).
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// `text` without the characters of `blanks` at either end (an empty text when it holds nothing
// else). Bytes outside `blanks`, those of a UTF-8 sequence too, are kept.
constexpr std::string_view trim(std::string_view text, std::string_view blanks = kWhiteSpace) {
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// True when `a` and `b` are the same text but for the case of their letters.
bool iequals(std::string_view a, std::string_view b);
// True when `text` begins with `prefix` but for the case of their letters.
bool istarts_with(std::string_view text, std::string_view prefix);

}  // namespace qo::ascii
