/*
 * Converts between UTF-8 text and modified UTF-7 mailbox names. Encoding copies printable ASCII as
 * it is, writes "&" as "&-", and gathers each stretch of other characters as UTF-16 units, which
 * put_base64_run writes as one "&...-" run. Decoding goes the other way: run_units turns a run's
 * Base64 back into UTF-16 units, and put_units turns those into UTF-8. Any malformed run fails the
 * whole name.
 */
#include "records/mutf7.h"

#include <cstdint>
#include <vector>

#include "records/utf8.h"

namespace qo::mutf7 {
namespace {

// A character's position here is its 6-bit value; this is standard Base64 with "," in place of
// "/".
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

bool is_direct(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '&'; }

int alphabet_index(char c) {
  size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// A code point above U+FFFF becomes a surrogate pair: U+1F600 is 0xF600 after the subtraction,
// giving 0xD83D and then 0xDE00.
void put_utf16(char32_t cp, std::vector<uint16_t>& out) {
  if (cp < 0x10000) {
    out.push_back(static_cast<uint16_t>(cp));
    return;
  }
  cp -= 0x10000;
  out.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
  out.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
}

void put_base64_run(const std::vector<uint16_t>& units, std::string& out) {
  out += '&';
  uint32_t bits = 0;
  int held = 0;
  for (uint16_t u : units) {
    bits = (bits << 16) | u;
    held += 16;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 0x3F];
    }
  }
  // Left-over bits are padded with zeros to make a whole character. U+00DC is 16 bits, giving "A"
  // and "N", and its last 4 bits padded become "w", so the run is "&ANw-".
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 0x3F];
  out += '-';
}

// The UTF-16 units of one "&...-" run's Base64 text; nothing when it is malformed.
std::optional<std::vector<uint16_t>> run_units(std::string_view run) {
  std::vector<uint16_t> units;
  uint32_t bits = 0;
  int held = 0;
  for (char c : run) {
    int v = alphabet_index(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 16) {
      held -= 16;
      units.push_back(static_cast<uint16_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  // Only padding may remain, meaning fewer than 6 bits and all zero; "ANw" leaves 2 zero bits
  // after its one unit.
  if (held >= 6 || bits != 0 || units.empty()) return std::nullopt;
  return units;
}

// Appends the UTF-8 of UTF-16 `units`; false on an unpaired surrogate.
bool put_units(const std::vector<uint16_t>& units, std::string& out) {
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    utf8::append(out, u);
  }
  return true;
}

}  // namespace

bool needs_encoding(std::string_view text) {
  for (unsigned char c : text)
    if (!is_direct(c)) return true;
  return false;
}

std::string encode(std::string_view text) {
  if (!needs_encoding(text)) return std::string(text);
  std::string out;
  std::vector<uint16_t> run;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    unsigned char c = bytes[at];
    // "&" and each direct character end the pending run, so the run is written before the plain
    // text that follows it.
    if (is_direct(c) || c == '&') {
      if (!run.empty()) put_base64_run(run, out);
      run.clear();
      out += c == '&' ? "&-" : std::string(1, static_cast<char>(c));
      ++at;
      continue;
    }
    utf8::Sequence s = utf8::sequence_at(text, at);
    // Control bytes and 127 are single-byte sequences, so they go into the run too; an ill-formed
    // sequence adds U+FFFD and is skipped by its length.
    put_utf16(s.valid ? utf8::code_point(text.substr(at, s.length)) : 0xFFFD, run);
    at += s.length;
  }
  if (!run.empty()) put_base64_run(run, out);
  return out;
}

std::optional<std::string> decode(std::string_view name) {
  std::string out;
  size_t at = 0;
  while (at < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[at]);
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    if (c != '&') {
      out += static_cast<char>(c);
      ++at;
      continue;
    }
    // "-" is not in the alphabet, so the first "-" after "&" ends the run.
    size_t end = name.find('-', at + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == at + 1) {
      out += '&';
    } else {
      auto units = run_units(name.substr(at + 1, end - at - 1));
      if (!units || !put_units(*units, out)) return std::nullopt;
    }
    at = end + 1;
  }
  return out;
}

}  // namespace qo::mutf7
