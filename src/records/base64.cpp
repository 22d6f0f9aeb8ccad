/*
 * Implements Base64 encoding and two decoders: a strict one for exact padded text and a streaming
 * MimeDecoder for MIME bodies that skips blanks and tolerates missing padding. Both decoders look
 * characters up in one table, where each byte outside the alphabet carries the kInvalid bit.
 * decode_mime and decoded_mime_size are one-shot wrappers around MimeDecoder that keep or discard
 * the bytes.
 */
#include "records/base64.h"

#include <array>
#include <cstdint>

namespace qo::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of every byte, kInvalid for bytes outside the alphabet.
constexpr uint32_t kInvalid = 0x80;
// Valid values fit in six bits (0 to 63), so the 0x80 bit marks an invalid byte unambiguously.
constexpr auto kValues = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}();

// The 6-bit value of `c`; -1 outside the alphabet.
int value_of(char c) {
  const uint32_t v = kValues[static_cast<unsigned char>(c)];
  return v == kInvalid ? -1 : static_cast<int>(v);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string encode(std::string_view bytes) {
  // Every started group of three bytes takes four characters; 4 bytes give (4+2)/3*4 = 8.
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const size_t chars = text.size() - pad;
  const size_t rest = chars % 4;
  if (rest == 1) return std::nullopt;
  // For "TWE=": pad 1, chars 3, rest 3, so 0*3 + (3-1) = 2 output bytes; rest 1 cannot carry a
  // whole byte and is refused above.
  std::string out(chars / 4 * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  // Whole groups through a table: one check for all four characters of a group.
  size_t i = 0;
  for (; i + 4 <= chars; i += 4, o += 3) {
    uint32_t a = kValues[in[i]], b = kValues[in[i + 1]], c = kValues[in[i + 2]],
             d = kValues[in[i + 3]];
    // OR-ing the four looked-up values sets the kInvalid bit if any one of them was invalid.
    if ((a | b | c | d) & kInvalid) return std::nullopt;
    uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>((v >> 8) & 0xFF);
    o[2] = static_cast<char>(v & 0xFF);
  }
  uint32_t acc = 0;
  for (size_t k = i; k < chars; ++k) {
    uint32_t v = kValues[in[k]];
    if (v & kInvalid) return std::nullopt;
    acc = (acc << 6) | v;
  }
  // Two leftover values hold 12 bits, whose top 8 make one byte; three hold 18 bits, giving two
  // bytes.
  if (rest == 2) o[0] = static_cast<char>((acc >> 4) & 0xFF);
  if (rest == 3) {
    o[0] = static_cast<char>((acc >> 10) & 0xFF);
    o[1] = static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

MimeDecoder::MimeDecoder(bool keep_bytes, size_t size_hint) : keep_(keep_bytes) {
  if (keep_) out_.reserve(size_hint / 4 * 3 + 3);
}

void MimeDecoder::add(std::string_view piece) {
  if (failed_) return;
  for (char c : piece) {
    if (is_blank(c)) continue;
    if (c == '=') {
      padding_ = true;
      continue;
    }
    const int v = value_of(c);
    // After any "=", a further alphabet character fails the whole decoding, while more "=" signs
    // are still accepted.
    if (v < 0 || padding_) {
      failed_ = true;
      return;
    }
    acc_ = (acc_ << 6) | static_cast<uint32_t>(v);
    // Bytes are emitted only per full group of four values, so take_bytes never returns part of a
    // group.
    if (++count_ < 4) continue;
    if (keep_) {
      out_.push_back(static_cast<char>((acc_ >> 16) & 0xFF));
      out_.push_back(static_cast<char>((acc_ >> 8) & 0xFF));
      out_.push_back(static_cast<char>(acc_ & 0xFF));
    }
    ++groups_;
    acc_ = 0;
    count_ = 0;
  }
}

std::optional<size_t> MimeDecoder::size() const {
  if (failed_ || count_ == 1) return std::nullopt;
  // With 10 values so far there are 2 groups and count 2, so 2*3 + 1 = 7 bytes; a single leftover
  // value has only 6 bits, and the size is nothing.
  return groups_ * 3 + (count_ == 0 ? 0 : count_ - 1);
}

std::optional<std::string> MimeDecoder::finish() {
  if (!size()) return std::nullopt;
  // The bytes of a last partial group are added only here, after size() has accepted the input.
  if (keep_ && count_ == 2) out_.push_back(static_cast<char>((acc_ >> 4) & 0xFF));
  if (keep_ && count_ == 3) {
    out_.push_back(static_cast<char>((acc_ >> 10) & 0xFF));
    out_.push_back(static_cast<char>((acc_ >> 2) & 0xFF));
  }
  return std::move(out_);
}

std::optional<std::string> decode_mime(std::string_view text) {
  MimeDecoder d(true, text.size());
  d.add(text);
  return d.finish();
}

std::optional<size_t> decoded_mime_size(std::string_view text) {
  MimeDecoder d(false);
  d.add(text);
  return d.size();
}

size_t leading_chars(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && (text[n] == '=' || value_of(text[n]) >= 0)) ++n;
  return n;
}

}  // namespace qo::base64
