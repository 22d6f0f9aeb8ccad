/*
 * Builds a file-name part in a fixed order: repair invalid UTF-8, drop bidirectional controls and
 * turn controls and slashes into "_", replace leading dots, then cut to the byte bound at a
 * character boundary.
 */
#include "records/path_part.h"

#include "records/utf8.h"

namespace qo {
namespace {

bool is_forbidden(char32_t c) { return is_control(c) || c == '/' || c == '\\'; }

// `text` (well-formed UTF-8) with bidirectional controls left out and forbidden characters as "_".
std::string without_forbidden(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    std::string_view character = text.substr(at, utf8::sequence_at(text, at).length);
    at += character.size();
    char32_t c = utf8::code_point(character);
    if (is_bidi_control(c)) continue;
    if (is_forbidden(c)) {
      out.push_back('_');
    } else {
      out.append(character);
    }
  }
  return out;
}

}  // namespace

void cut_to(std::string& s, size_t max_bytes) { s.resize(utf8::prefix(s, max_bytes).size()); }

std::string sanitize_part(std::string_view text, size_t max_bytes) {
  std::string out = without_forbidden(utf8::repaired(text));
  // Only the leading run of dots changes: "..a.b" becomes "__a.b".
  for (char& c : out) {
    if (c != '.') break;
    c = '_';
  }
  cut_to(out, max_bytes);
  // Reached when the text was empty or the cut left nothing.
  if (out.empty()) out = "_";
  return out;
}

}  // namespace qo
