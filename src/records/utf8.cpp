// UTF-8 well-formedness by the table of RFC 3629 (Unicode Table 3-7): the lead byte fixes how
// many continuation bytes follow and the range the first of them must fall in.
#include "records/utf8.h"

namespace qo::utf8 {

Sequence sequence_at(std::string_view s, size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) return {1, true};
  size_t follow = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) {
    follow = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    follow = 2;
    if (c == 0xE0) lo = 0xA0;  // no overlong form
    if (c == 0xED) hi = 0x9F;  // no surrogate
  } else if (c >= 0xF0 && c <= 0xF4) {
    follow = 3;
    if (c == 0xF0) lo = 0x90;  // no overlong form
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5..FF
  }
  for (size_t k = 1; k <= follow; ++k) {
    if (at + k >= s.size()) return {k, false};
    const auto d = static_cast<unsigned char>(s[at + k]);
    if (d < lo || d > hi) return {k, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {follow + 1, true};
}

namespace {

// The offset of the first ill-formed subpart, or s.size().
size_t first_invalid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Sequence sc = sequence_at(s, i);
    if (!sc.valid) return i;
    i += sc.length;
  }
  return s.size();
}

}  // namespace

bool is_valid(std::string_view bytes) { return first_invalid(bytes) == bytes.size(); }

std::string repaired(std::string_view bytes) {
  size_t i = first_invalid(bytes);
  std::string out;
  // Reserved before the valid start is copied, so a long text is never held twice over.
  out.reserve(i == bytes.size() ? i : bytes.size() + 8);
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    const Sequence sc = sequence_at(bytes, i);
    if (sc.valid) {
      out.append(bytes.data() + i, sc.length);
    } else {
      out += kReplacement;
    }
    i += sc.length;
  }
  return out;
}

void repair(std::string& text) {
  if (first_invalid(text) == text.size()) return;
  text = repaired(text);
}

std::string_view prefix(std::string_view bytes, size_t max_bytes) {
  if (bytes.size() <= max_bytes) return bytes;
  auto continuation = [&](size_t i) {
    return (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80;
  };
  size_t cut = max_bytes;
  while (cut > 0 && max_bytes - cut < 3 && continuation(cut)) --cut;
  if (continuation(cut)) cut = max_bytes;
  return bytes.substr(0, cut);
}

char32_t code_point(std::string_view sequence) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(sequence[i]); };
  if (sequence.size() == 1) return byte(0);
  char32_t cp = byte(0) & (0xFF >> (sequence.size() + 1));
  for (size_t i = 1; i < sequence.size(); ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return cp;
}

void append(std::string& out, char32_t code_point) {
  const auto put = [&](char32_t bits) { out += static_cast<char>(bits); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
}

}  // namespace qo::utf8
