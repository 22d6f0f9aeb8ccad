/*
 * Gathers stretches into lines with carriage returns dropped; empty lines are only counted, and
 * handed on once a non-empty line follows, so line breaks at the text's end yield no lines.
 */
#include "text_lines.h"

namespace qo::converter {

void TextLines::add(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    for (size_t cr; (cr = piece.find('\r')) != std::string_view::npos; piece.remove_prefix(cr + 1))
      line_.append(piece.substr(0, cr));
    line_.append(piece);
    if (nl == std::string_view::npos) return;
    complete_line();
    text.remove_prefix(nl + 1);
  }
}

void TextLines::complete_line() {
  if (line_.empty()) {
    ++held_empty_;
    return;
  }
  for (; held_empty_ > 0; --held_empty_) take_({});
  take_(line_);
  handed_any_ = true;
  line_.clear();
}

void TextLines::finish() {
  if (!line_.empty()) complete_line();
  // A text of nothing but line breaks is one empty line.
  if (!handed_any_) take_({});
  // Reset so the same object can read another text.
  held_empty_ = 0;
  handed_any_ = false;
}

}  // namespace qo::converter
