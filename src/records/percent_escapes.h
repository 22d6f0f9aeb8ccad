// %XX escapes as addresses carry them (URL paths, "cid:" addresses).
#pragma once

#include <string>
#include <string_view>

namespace qo {

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// `text` with every %XX escape decoded; a "%" not followed by two hexadecimal digits stays as it
// is.
std::string percent_decoded(std::string_view text);

}  // namespace qo
