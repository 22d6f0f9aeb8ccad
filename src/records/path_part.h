// One file or folder name made from any text (a mail folder's name, a subject, an account's
// address), so that the text can never reach outside the folder the name goes into.
//
// A sanitised part, always:
// - is valid UTF-8 (an invalid sequence becomes U+FFFD) and not empty ("_" stands for nothing);
// - holds no "/", "\", NUL or other control character (U+0000-U+001F, U+007F-U+009F): each
//   becomes "_";
// - holds no bidirectional control (is_bidi_control): each is left out, so that no part of a name
//   shows in another order than it has ("invoice\u202Efdp.exe" reads as ending in ".pdf");
// - does not begin with "." (leading dots become "_"), so it is never "." or "..";
// - is at most the given number of bytes, cut at a character boundary;
// - depends on the text and the bound alone: the same text always gives the same part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qo {

// The longest file name Linux file systems take, in bytes.
inline constexpr size_t kMaxNameBytes = 255;
// Room kept in every file name for a " (N)" suffix and an extension such as ".mbox" or ".sbd".
inline constexpr size_t kNameReserve = 24;

// U+0000-U+001F and U+007F-U+009F.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The bidirectional controls: U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069.
constexpr bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string sanitize_part(std::string_view text, size_t max_bytes = kMaxNameBytes - kNameReserve);

// Cuts `s` to at most `max_bytes` without splitting a UTF-8 sequence.
void cut_to(std::string& s, size_t max_bytes);

}  // namespace qo
