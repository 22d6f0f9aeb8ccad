// A notes page's HTML as readable plain text (mime/html_reader.h reads the HTML).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qo {

// Elements nested deeper than this (counted roughly, from the tags in the text) are not parsed:
// the HTML parser's time grows with the square of the nesting (the HTML reader's bound).
inline constexpr size_t kMaxNoteNesting = 2000;

// The text of `html` as a reader sees it:
// - the text of <head>, <script>, <style>, <template> and <noscript> is dropped, and so are
//   comments and images;
// - character references are decoded ("&amp;" gives "&", "&nbsp;" U+00A0);
// - runs of white space become one space, except inside <pre> and <textarea>;
// - <br> and every block element (div, li, tr, ...) end a line; paragraphs, headings, lists,
//   tables, quotes and <pre> stand apart by one empty line; a list item begins with "- " and
//   table cells of a row are separated by a tab;
// - line ends are LF; blanks at the end of a line, and empty lines at the start and end of the
//   text, are removed; the text ends without a line break.
// HTML nested deeper than kMaxNoteNesting, and HTML the parser cannot take (see parse_html), is
// returned unchanged. Invalid UTF-8 becomes U+FFFD.
std::string note_html_to_text(std::string_view html);

}  // namespace qo
