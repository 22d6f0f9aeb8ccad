// Base64 (RFC 4648, standard alphabet with padding): the one codec of the program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qo::base64 {

// The padded encoding of `bytes`, without line breaks.
std::string encode(std::string_view bytes);

// Strict decoding: the length a multiple of four, only alphabet characters, "=" only as the
// last one or two characters. Nothing (std::nullopt) on any other input.
std::optional<std::string> decode(std::string_view text);

// The lenient decoding a MIME body needs: blanks and line breaks are skipped and padding may be
// missing. Nothing on a character outside the alphabet, data after padding, or a lone last
// character.
std::optional<std::string> decode_mime(std::string_view text);
// The length of decode_mime(text), found without decoding; nothing where decode_mime gives nothing.
std::optional<size_t> decoded_mime_size(std::string_view text);

// How many characters at the start of `text` may stand in a Base64 text: its alphabet and "=".
// Says nothing of their order (decode does).
size_t leading_chars(std::string_view text);

}  // namespace qo::base64
