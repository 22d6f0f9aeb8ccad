// Modified UTF-7 (RFC 3501, 5.1.3): how IMAP mailbox names travel on a server that has not been
// told to take UTF-8. The one codec of the program for it.
//
// Printable ASCII (0x20..0x7E) stands for itself, except "&", written "&-"; every other run of
// characters is "&", the modified Base64 (alphabet A-Z a-z 0-9 + ",", no padding) of its UTF-16
// big-endian form, and "-". Example: "Restored Ü" is "Restored &ANw-".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qo::mutf7 {

// The modified UTF-7 form of UTF-8 `text`. Ill-formed UTF-8 parts are taken as U+FFFD (as
// utf8::repaired shows them). A text of printable ASCII without "&" comes back unchanged.
std::string encode(std::string_view text);

// The UTF-8 text of a modified UTF-7 name. Nothing (std::nullopt) for a byte outside printable
// ASCII, an unterminated or empty "&...-" run (other than "&-"), a character outside the
// alphabet in a run, left-over bits that are not zero or not fewer than 6, an odd number of
// bytes, or an unpaired surrogate.
std::optional<std::string> decode(std::string_view name);

// Whether `text` needs encode(): it holds a byte outside printable ASCII or an "&".
bool needs_encoding(std::string_view text);

}  // namespace qo::mutf7
