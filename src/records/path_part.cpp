#include "records/path_part.h"

#include "records/utf8.h"

namespace qo {
namespace {

bool is_forbidden(unsigned char c) { return c < 0x20 || c == 0x7F || c == '/' || c == '\\'; }

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

void cut_to(std::string& s, size_t max_bytes) {
  if (s.size() <= max_bytes) return;
  size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(s[end]))) --end;
  s.resize(end);
}

std::string sanitize_part(std::string_view text, size_t max_bytes) {
  std::string out = utf8::repaired(text);
  for (char& c : out)
    if (is_forbidden(static_cast<unsigned char>(c))) c = '_';
  for (char& c : out) {
    if (c != '.') break;
    c = '_';
  }
  cut_to(out, max_bytes);
  if (out.empty()) out = "_";
  return out;
}

}  // namespace qo
