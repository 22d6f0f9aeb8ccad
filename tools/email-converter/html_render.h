// HTML for the readable outputs, read by an HTML5 parser (gumbo): a message's HTML body cleaned of
// everything that runs or loads, and HTML turned into plain text.
#pragma once

#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qo::converter {

// A cleaned HTML body: the kept <style> elements of the whole document and the content of its
// <body>, both serialised again from the parsed tree.
struct CleanHtml {
  std::string styles;
  std::string body;
  bool parsed = true;  // false: the parser refused the HTML and `body` is it escaped in a <pre>
};

// Cleans `html`:
// - removed with their content: script, noscript, iframe, frame, frameset, object, embed, applet,
//   link, meta, base, template, svg, math, and comments; <style> elements whose CSS refers to
//   anything outside the message (css_refers_outside: only "data:" and "cid:" addresses stay);
// - removed attributes: every attribute named on...; a "style" attribute whose CSS refers to
//   anything outside the message; src, srcset, href, background, poster, action, formaction, data,
//   lowsrc, dynsrc, xlink:href, cite and longdesc whose value names a remote or script URL
//   ("http:", "https:", "ftp:", "//", "javascript:", "vbscript:", any case, leading blanks and
//   control characters ignored; a srcset when any of its candidates names one); an <a> keeps an
//   http(s) href (a link the reader may follow is no load) but loses a script one.
// Tables nested in more than `max_tables` tables are written as blocks: the table and its rows,
// row groups, cells and caption as <div> elements (their attributes kept), its columns left out.
// `picture`, when given, may name another address for a "src" value (a picture the message
// carries, for one); none keeps the value.
using PictureAddress = std::function<std::optional<std::string>(std::string_view src)>;
CleanHtml clean_html(std::string_view html, int max_tables = INT_MAX,
                     const PictureAddress& picture = {});

// The readable text of `html`: text of the body without scripts and styles, blank runs folded to
// one space, a line break after block elements and for <br>, "- " before list items; at most two
// line breaks in a row; no blank at line ends.
std::string html_to_text(std::string_view html);

// `text` escaped for HTML and XML text and attribute values (& < > " '); control characters other
// than tab, LF and CR are dropped.
std::string escape_html(std::string_view text);
// escape_html(text) appended to `out`, and its length.
void append_escaped(std::string& out, std::string_view text);
size_t escaped_size(std::string_view text);

}  // namespace qo::converter
