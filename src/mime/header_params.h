// Reading the parameters of a structured header value (Content-Type, Content-Disposition).
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace qo {

// The parameters after the first ';' of `raw_value` (unfolded, not decoded), as GMime reads them:
// quoting, comments, RFC 2231 continuations in any order with their charset and language, and
// encoded words inside a value. Names are lower-cased; when a name comes twice the first value is
// kept. Values are valid UTF-8 (raw 8-bit text is read with GMime's fallback charsets). Split
// Base64 encoded words are joined first (see join_split_base64_words); a NUL reads as a blank.
//
// GMime looks for the end of every encoded word to the end of its value, so a value of many words
// that never end costs it time in the square of its size. Past kParamListPieceBytes, the values
// GMime would decode as encoded words are decoded here in pieces instead (gmime_decoded_in_pieces):
// the same text in time that grows in step with the list's size.
std::map<std::string, std::string> header_params(std::string_view raw_value);
inline constexpr size_t kParamListPieceBytes = 2048;

// header_params with `piece_bytes` for kParamListPieceBytes (both the list's size from which the
// values are decoded here and the size of their pieces): any size gives the same parameters.
std::map<std::string, std::string> header_params_in_pieces(std::string_view raw_value,
                                                           size_t piece_bytes);

}  // namespace qo
