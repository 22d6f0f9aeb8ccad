// Base64 (RFC 4648, standard alphabet with padding): the one codec of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// decode_mime (or decoded_mime_size, when the bytes are not kept) of a text handed over in pieces,
// in order, each ending anywhere: the same answer as for the pieces joined.
class MimeDecoder {
 public:
  explicit MimeDecoder(bool keep_bytes = true, size_t size_hint = 0);
  void add(std::string_view piece);
  // The bytes of the whole groups decoded so far and not yet taken (none when they are not kept).
  std::string take_bytes() { return std::exchange(out_, {}); }
  // The decoded bytes not yet taken (none when they are not kept); nothing where decode_mime
  // gives nothing.
  std::optional<std::string> finish();
  std::optional<size_t> size() const;

 private:
  bool keep_;
  std::string out_;
  uint32_t acc_ = 0;
  int count_ = 0;  // values in `acc_`
  size_t groups_ = 0;
  bool padding_ = false;
  bool failed_ = false;
};

// How many characters at the start of `text` may stand in a Base64 text: its alphabet and "=".
// Says nothing of their order (decode does).
size_t leading_chars(std::string_view text);

}  // namespace qo::base64
