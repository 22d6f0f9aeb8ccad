/*
 * Converts text between UTF-8 and the UTF-16LE that stored MAPI text uses, turns Unix seconds into
 * FILETIME, and builds PropertyList values as the files store them. Each add_* method encodes its
 * value into a string kept in owned_, and items_ holds a view of that string, so a value lives as
 * long as its list. Binary views and to-fill entries go into items_ without any copy.
 */
#include "mapi_properties.h"

#include "records/utf8.h"

namespace qo::converter::mapi {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600;
constexpr char32_t kReplacementChar = 0xFFFD;

void append_utf16_unit(std::string& out, uint32_t unit) { append_le(out, unit, 2); }

}  // namespace

std::string utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  // Each step consumes the sequence's length; an ill-formed sequence is still skipped by that
  // length and read as U+FFFD.
  for (size_t at = 0; at < utf8.size();) {
    utf8::Sequence seq = utf8::sequence_at(utf8, at);
    char32_t c = seq.valid ? utf8::code_point(utf8.substr(at, seq.length)) : kReplacementChar;
    if (c == 0) c = kReplacementChar;  // a NUL would end the text for every reader
    at += seq.length;
    // Above U+FFFF the code point becomes a surrogate pair: for U+1F600, 0xF600 is left after
    // subtracting 0x10000, giving 0xD800|0x3D = 0xD83D and 0xDC00|0x200 = 0xDE00.
    if (c < 0x10000) {
      append_utf16_unit(out, c);
    } else {
      c -= 0x10000;
      append_utf16_unit(out, 0xD800 | (c >> 10));
      append_utf16_unit(out, 0xDC00 | (c & 0x3FF));
    }
  }
  return out;
}

std::string utf8_from_utf16le(std::string_view utf16) {
  std::string out;
  auto unit = [&](size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(utf16[i]) |
                                 (static_cast<unsigned char>(utf16[i + 1]) << 8));
  };
  // The loop reads whole two-byte units, so a trailing odd byte is dropped.
  for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
    char32_t c = unit(i);
    // A high surrogate followed by a low one joins into one code point (0xD83D, 0xDE00 gives
    // 0x10000 + 0xF400 + 0x200 = 0x1F600). The extra i += 2 skips the low unit.
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < utf16.size() && unit(i + 2) >= 0xDC00 &&
        unit(i + 2) < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = kReplacementChar;
    }
    utf8::append(out, c);
  }
  return out;
}

uint64_t filetime(std::time_t when) {
  int64_t seconds = static_cast<int64_t>(when) + kEpochDifference;
  // Moments before 1601 clamp to 0. For example, when = 0 gives 11644473600 seconds, which is
  // 116444736000000000 in 100 ns units.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds) * 10000000u;
}

void PropertyList::add_owned(PropTag tag, std::string bytes) {
  // The string goes into owned_ first so that back() is the new string; the deque keeps earlier
  // strings in place, so older views stay valid.
  owned_.push_back(std::move(bytes));
  items_.push_back({tag, owned_.back()});
}

void PropertyList::add_int32(PropTag tag, int32_t value) {
  std::string bytes;
  // The cast to uint32_t stores a negative value as its two's complement, so -1 becomes FF FF FF
  // FF.
  append_le(bytes, static_cast<uint32_t>(value), 4);
  add_owned(tag, std::move(bytes));
}

void PropertyList::add_bool(PropTag tag, bool value) {
  std::string bytes;
  append_le(bytes, value ? 1 : 0, 1);
  add_owned(tag, std::move(bytes));
}

void PropertyList::add_time(PropTag tag, std::time_t when) {
  std::string bytes;
  append_le(bytes, filetime(when), 8);
  add_owned(tag, std::move(bytes));
}

void PropertyList::add_text(PropTag tag, std::string_view text) {
  // An empty text adds nothing, so find() answers null for its tag.
  if (!text.empty()) add_owned(tag, utf16le(text));
}

void PropertyList::add_to_fill(PropTag tag) { items_.push_back({tag, {}}); }

void PropertyList::add_binary_view(PropTag tag, std::string_view bytes) {
  items_.push_back({tag, bytes});
}

const Property* PropertyList::find(PropTag tag) const {
  // This is a linear scan in insertion order; with a repeated tag, the first one added is
  // returned.
  for (const auto& p : items_)
    if (p.tag == tag) return &p;
  return nullptr;
}

}  // namespace qo::converter::mapi
