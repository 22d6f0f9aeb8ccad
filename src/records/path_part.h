// One file or folder name made from any text (a mail folder's name, a subject, an account's
// address), so that the text can never reach outside the folder the name goes into.
//
// A sanitised part, always:
// - is valid UTF-8 (an invalid sequence becomes U+FFFD) and not empty ("_" stands for nothing);
// - holds no "/", "\", NUL or other control character (0x00-0x1F, 0x7F): each becomes "_";
// - does not begin with "." (leading dots become "_"), so it is never "." or "..";
// - is at most the given number of bytes, cut at a character boundary;
// - depends on the text and the bound alone: the same text always gives the same part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qo {

inline constexpr size_t kMaxNameBytes = 255;
// Room kept in every file name for a " (N)" suffix and an extension such as ".mbox" or ".sbd".
inline constexpr size_t kNameReserve = 24;

std::string sanitize_part(std::string_view text, size_t max_bytes = kMaxNameBytes - kNameReserve);

// Cuts `s` to at most `max_bytes` without splitting a UTF-8 sequence.
void cut_to(std::string& s, size_t max_bytes);

}  // namespace qo
