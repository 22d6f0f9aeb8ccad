#include "records/base64.h"

#include <cstdint>

namespace qo::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Collects 6-bit values and writes out whole bytes.
class Decoder {
 public:
  explicit Decoder(size_t size_hint) { out_.reserve(size_hint / 4 * 3 + 3); }
  void add(int value) {
    acc_ = (acc_ << 6) | static_cast<uint32_t>(value);
    if (++count_ == 4) {
      out_.push_back(static_cast<char>((acc_ >> 16) & 0xFF));
      out_.push_back(static_cast<char>((acc_ >> 8) & 0xFF));
      out_.push_back(static_cast<char>(acc_ & 0xFF));
      acc_ = 0;
      count_ = 0;
    }
  }
  // The bytes of an incomplete last group; nothing when one lone character is left over.
  std::optional<std::string> finish() {
    if (count_ == 1) return std::nullopt;
    if (count_ == 2) out_.push_back(static_cast<char>((acc_ >> 4) & 0xFF));
    if (count_ == 3) {
      out_.push_back(static_cast<char>((acc_ >> 10) & 0xFF));
      out_.push_back(static_cast<char>((acc_ >> 2) & 0xFF));
    }
    return std::move(out_);
  }

 private:
  std::string out_;
  uint32_t acc_ = 0;
  int count_ = 0;
};

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  Decoder d(text.size());
  for (size_t i = 0; i < text.size() - pad; ++i) {
    int v = value_of(text[i]);
    if (v < 0) return std::nullopt;
    d.add(v);
  }
  return d.finish();
}

std::optional<std::string> decode_mime(std::string_view text) {
  Decoder d(text.size());
  bool padding = false;
  for (char c : text) {
    if (is_blank(c)) continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int v = value_of(c);
    if (v < 0 || padding) return std::nullopt;
    d.add(v);
  }
  return d.finish();
}

}  // namespace qo::base64
