// UTF-8 checks and repair: the one place the program decides what well-formed UTF-8 is.
//
// Well-formed means RFC 3629: no overlong forms, no surrogates (U+D800..U+DFFF), nothing past
// U+10FFFF, no truncated sequence. NUL is a character like any other.
#pragma once

#include <string>
#include <string_view>

namespace qo::utf8 {

// Whether `bytes` is well-formed UTF-8 (the empty text is).
bool is_valid(std::string_view bytes);

// `bytes` with every ill-formed part replaced by U+FFFD (EF BF BD), one replacement for each
// maximal ill-formed subpart, as browsers decode: "\xE9t\xE9" gives "\uFFFDt\uFFFD", a sequence
// cut short ("\xE2\x82") gives one U+FFFD. Well-formed text comes back unchanged.
std::string repaired(std::string_view bytes);

// repaired(), in place; leaves `text` untouched (no copy) when it is already well-formed.
void repair(std::string& text);

// What starts at `bytes[at]` (`at` inside `bytes`): a well-formed sequence of 1 to 4 bytes
// (valid), or the maximal ill-formed subpart of 1 to 3 bytes that repair turns into one U+FFFD.
struct Sequence {
  size_t length;
  bool valid;
};
Sequence sequence_at(std::string_view bytes, size_t at);

// The code point of `sequence`, a well-formed sequence of 1 to 4 bytes (as sequence_at finds one).
char32_t code_point(std::string_view sequence);

// The longest start of `bytes` of at most `max_bytes` that does not end inside a UTF-8 sequence:
// `bytes` whole when it is no longer, else cut at `max_bytes` moved back over at most three
// continuation bytes (where more stand there, the text is no UTF-8 and is cut at `max_bytes`).
std::string_view prefix(std::string_view bytes, size_t max_bytes);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF) to `out`.
void append(std::string& out, char32_t code_point);

// U+FFFD as UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace qo::utf8
