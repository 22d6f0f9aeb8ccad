/*
 * Rewrites the charset names that an HTML document declares in its <meta> tags.
 * html_declaring_utf8 finds each "<meta" in any case and takes the tag's text up to the next '>'.
 * declared_charset finds the name after "charset=" in that text, and the name is replaced with
 * "utf-8" in place. The scan then goes on after the tag, with the tag's end moved by the change in
 * length.
 */
#include "html_charset.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "records/ascii.h"

namespace qo::converter {
namespace {

constexpr std::string_view kUtf8 = "utf-8";

// Where `word` (lower case) starts in text[from, to), in any case; `to` when it does not.
size_t find_ignoring_case(std::string_view text, std::string_view word, size_t from, size_t to) {
  auto begin = text.begin() + static_cast<std::ptrdiff_t>(from);
  auto end = text.begin() + static_cast<std::ptrdiff_t>(to);
  auto it = std::search(begin, end, word.begin(), word.end(),
                        [](char a, char b) { return ascii::lower(a) == b; });
  return static_cast<size_t>(it - text.begin());
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

struct Span {
  size_t first = 0, last = 0;
};

// Where the charset name that the tag text text[from, to) declares after "charset=" lies; none
// when the tag declares none.
std::optional<Span> declared_charset(std::string_view text, size_t from, size_t to) {
  constexpr std::string_view kKey = "charset";
  // When "charset" is absent, find_ignoring_case returns `to`, so `at` lands past `to` and the
  // check below gives none.
  size_t at = find_ignoring_case(text, kKey, from, to) + kKey.size();
  auto skip_blanks = [&] {
    while (at < to && is_blank(text[at])) ++at;
  };
  skip_blanks();
  if (at >= to || text[at] != '=') return std::nullopt;
  ++at;
  skip_blanks();
  // One opening quote is skipped. The name ends at a blank, a quote, ';' or '/', so
  // content="text/html; charset=iso-8859-1" gives iso-8859-1, stopping at the closing quote.
  if (at < to && (text[at] == '"' || text[at] == '\'')) ++at;
  size_t first = at;
  while (at < to && !is_blank(text[at]) && std::string_view("\"';/").find(text[at]) ==
                                               std::string_view::npos)
    ++at;
  if (at == first) return std::nullopt;
  return Span{first, at};
}

}  // namespace

std::string html_declaring_utf8(std::string html) {
  constexpr std::string_view kMeta = "<meta";
  for (size_t at = 0;;) {
    at = find_ignoring_case(html, kMeta, at, html.size());
    if (at == html.size()) break;
    // A "<meta" with no '>' after it ends the scan; nothing after it changes.
    size_t tag_end = html.find('>', at);
    if (tag_end == std::string::npos) break;
    if (auto name = declared_charset(html, at + kMeta.size(), tag_end)) {
      html.replace(name->first, name->last - name->first, kUtf8);
      // Keeps tag_end on the same '>': a 10-byte "iso-8859-1" becoming the 5-byte "utf-8" moves it
      // 5 bytes earlier.
      tag_end = tag_end - (name->last - name->first) + kUtf8.size();
    }
    at = tag_end;
  }
  return html;
}

}  // namespace qo::converter
