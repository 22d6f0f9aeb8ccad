/*
 * Cleans HTML mail bodies and turns them into plain text, walking the gumbo tree with HtmlVisitor
 * subclasses. clean_html runs StyleCollector to gather the <style> elements outside the body and
 * then Cleaner over the body. Cleaner drops scripting elements, event attributes and references to
 * outside resources, and writes tables nested past a limit as divs. html_to_text runs
 * TextRenderer, which writes line breaks for blocks and rows and collapses blanks; tidy_lines then
 * trims the result. Both give up on input the parser rejects: the cleaned body becomes the escaped
 * input inside <pre>, and the text is the input unchanged.
 */
#include "html_render.h"

#include <gumbo.h>

#include <algorithm>
#include <array>

#include "css_references.h"
#include "mime/html_reader.h"
#include "records/ascii.h"

namespace qo::converter {
namespace {

// Content nested deeper than this is left out of a cleaned body and of the text.
constexpr int kMaxDepth = 200;

// Cleaner and TextRenderer both leave these elements out together with their content.
bool is_dropped_element(GumboTag tag) {
  static constexpr std::array kDropped = {
      GUMBO_TAG_SCRIPT, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_IFRAME, GUMBO_TAG_FRAME, GUMBO_TAG_FRAMESET,
      GUMBO_TAG_OBJECT, GUMBO_TAG_EMBED,    GUMBO_TAG_APPLET, GUMBO_TAG_LINK,  GUMBO_TAG_META,
      GUMBO_TAG_BASE,   GUMBO_TAG_TEMPLATE, GUMBO_TAG_SVG,    GUMBO_TAG_MATH};
  return std::find(kDropped.begin(), kDropped.end(), tag) != kDropped.end();
}

// Cleaner does not walk the content of these tags.
bool is_void(GumboTag tag) {
  static constexpr std::array kVoid = {
      GUMBO_TAG_AREA,  GUMBO_TAG_BR,    GUMBO_TAG_COL,    GUMBO_TAG_HR,    GUMBO_TAG_IMG,
      GUMBO_TAG_INPUT, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK, GUMBO_TAG_WBR};
  return std::find(kVoid.begin(), kVoid.end(), tag) != kVoid.end();
}

// The URL's scheme-like start, lower case, without leading blanks and control characters.
std::string url_start(std::string_view value) {
  // Skips leading bytes up to 0x20 and drops any such bytes further in, keeping at most 16 others.
  // For example, " Java\tScript:alert" gives "javascript:alert".
  size_t i = 0;
  while (i < value.size() && static_cast<unsigned char>(value[i]) <= 0x20) ++i;
  std::string out;
  for (; i < value.size() && out.size() < 16; ++i)
    if (static_cast<unsigned char>(value[i]) > 0x20) out += value[i];  // "java\tscript:" too
  return ascii::lower(out);
}

bool starts(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_script_url(std::string_view value) {
  std::string start = url_start(value);
  return starts(start, "javascript:") || starts(start, "vbscript:");
}

// "//" and two backslashes count as remote too, since neither names a scheme.
bool is_remote_url(std::string_view value) {
  std::string start = url_start(value);
  return starts(start, "http:") || starts(start, "https:") || starts(start, "ftp:") ||
         starts(start, "//") || starts(start, "\\\\");
}

// Whether any candidate of a srcset list (URLs with descriptors, parted by commas) is remote. Every
// word is looked at, so a comma inside a data: URL hides no candidate.
bool lists_remote_url(std::string_view srcset) {
  size_t at = 0;
  while (at < srcset.size()) {
    // Commas and blanks both part words, so descriptors such as "2x" are checked as well; they
    // never look remote.
    size_t end = srcset.find_first_of(", \t\n\r\f", at);
    if (end == std::string_view::npos) end = srcset.size();
    if (end > at && is_remote_url(srcset.substr(at, end - at))) return true;
    // Skips the separator; a run of separators gives empty words, which the end > at test passes
    // over.
    at = end + 1;
  }
  return false;
}

bool is_url_attribute(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kUrl = {
      "src",  "srcset", "href",   "background", "poster", "action",  "formaction",
      "data", "lowsrc", "dynsrc", "xlink:href", "cite",   "longdesc"};
  return std::find(kUrl.begin(), kUrl.end(), name) != kUrl.end();
}

// The order of the checks matters. Every name starting with "on" is dropped first, and a script
// URL is dropped even in a link's href. Only a link's href may stay remote; every other URL
// attribute is dropped when remote.
bool keep_attribute(GumboTag tag, const GumboAttribute& a) {
  std::string_view name = a.name;
  std::string_view value = a.value;
  if (starts(name, "on")) return false;
  if (name == "style") return !css_refers_outside(value);
  if (!is_url_attribute(name)) return true;
  if (is_script_url(value)) return false;
  if (tag == GUMBO_TAG_A && name == "href") return true;
  if (name == "srcset") return !lists_remote_url(value);
  return !is_remote_url(value);
}

// What `c` becomes in escaped text: an entity, itself, or nothing (a dropped control character).
std::string_view escaped(const char& c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
  }
  unsigned char u = static_cast<unsigned char>(c);
  // Drops C0 controls other than tab, newline and carriage return, and DEL; bytes from 0x80 up, as
  // in UTF-8, pass unchanged.
  if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) return {};
  return {&c, 1};
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  for (const char& c : text) out += escaped(c);
}

// The number of bytes append_escaped would add: "a<b" gives 1 + 4 + 1 = 6.
size_t escaped_size(std::string_view text) {
  size_t size = 0;
  for (const char& c : text) size += escaped(c).size();
  return size;
}

namespace {

// Whether the element keeps no tags of its own in a cleaned body, only its content.
bool is_unwrapped(GumboTag tag) {
  // GUMBO_TAG_UNKNOWN covers every tag gumbo does not know, so such elements lose their tags but
  // keep their content.
  return tag == GUMBO_TAG_UNKNOWN || tag == GUMBO_TAG_HTML || tag == GUMBO_TAG_HEAD ||
         tag == GUMBO_TAG_BODY;
}

// Appends a <style> element with its CSS, unless the CSS refers to anything outside the message.
// `with_css` false gives the element without its CSS (it lies as deep as the walk goes).
void append_style(const GumboNode* style, bool with_css, std::string& out) {
  std::string css;
  const GumboVector& kids = style->v.element.children;
  for (unsigned i = 0; with_css && i < kids.length; ++i) {
    auto* kid = static_cast<const GumboNode*>(kids.data[i]);
    if (kid->type == GUMBO_NODE_TEXT || kid->type == GUMBO_NODE_WHITESPACE ||
        kid->type == GUMBO_NODE_CDATA)
      css += kid->v.text.text;
  }
  if (!css_refers_outside(css)) out += "<style>" + css + "</style>";
}

// Tags that as_block writes as div once a walk is past the table limit.
bool is_table_part(GumboTag tag) {
  static constexpr std::array kParts = {
      GUMBO_TAG_TABLE, GUMBO_TAG_CAPTION, GUMBO_TAG_THEAD, GUMBO_TAG_TBODY, GUMBO_TAG_TFOOT,
      GUMBO_TAG_TR,    GUMBO_TAG_TD,      GUMBO_TAG_TH,    GUMBO_TAG_COLGROUP, GUMBO_TAG_COL};
  return std::find(kParts.begin(), kParts.end(), tag) != kParts.end();
}

// Writes the cleaned elements and text of a walk.
class Cleaner : public HtmlVisitor {
 public:
  Cleaner(std::string& out, int max_tables, const PictureAddress& picture)
      : out_(out), max_tables_(max_tables), picture_(picture) {}

 private:
  std::string& out_;
  int max_tables_;
  const PictureAddress& picture_;
  // Counts open tables only; closing one counts it down, so tables side by side do not add up.
  int tables_ = 0;       // the tables the walk is in
  int blocks_from_ = -1;  // the depth of the outermost table written as blocks; -1: none

  bool as_block(GumboTag tag) const { return blocks_from_ >= 0 && is_table_part(tag); }

  const char* name(GumboTag tag) const {
    return as_block(tag) ? "div" : gumbo_normalized_tagname(tag);
  }

  void text(std::string_view text) override { append_escaped(out_, text); }

  bool open(const HtmlElement& e) override {
    if (is_dropped_element(e.tag)) return false;
    if (e.tag == GUMBO_TAG_STYLE) {
      append_style(e.node, e.depth < kMaxDepth, out_);
      return false;
    }
    if (is_unwrapped(e.tag)) return true;
    // The table that takes the count past max_tables_ marks its depth. Every table part inside it,
    // nested tables included, is then written as a div. For example, with max_tables_ 2, the third
    // nested table and all within it become divs.
    if (e.tag == GUMBO_TAG_TABLE && ++tables_ > max_tables_ && blocks_from_ < 0)
      blocks_from_ = e.depth;
    // Column elements have nothing to show once their table is written as divs, so they are
    // dropped with their content.
    if (as_block(e.tag) && (e.tag == GUMBO_TAG_COL || e.tag == GUMBO_TAG_COLGROUP)) return false;
    out_ += '<';
    out_ += name(e.tag);
    const GumboVector& attributes = e.node->v.element.attributes;
    for (unsigned i = 0; i < attributes.length; ++i) {
      auto* a = static_cast<const GumboAttribute*>(attributes.data[i]);
      if (!keep_attribute(e.tag, *a)) continue;
      out_ += ' ';
      append_escaped(out_, a->name);
      out_ += "=\"";
      append_escaped(out_, attribute_value(*a));
      out_ += '"';
    }
    out_ += '>';
    return !is_void(e.tag);
  }

  // A src attribute of any tag goes through picture_, when one is given; a value it gives no
  // address for stays as written.
  std::string attribute_value(const GumboAttribute& a) const {
    if (picture_ && std::string_view(a.name) == "src")
      if (auto address = picture_(a.value)) return std::move(*address);
    return a.value;
  }

  void close(const HtmlElement& e) override {
    if (is_unwrapped(e.tag)) return;
    out_ += "</";
    out_ += name(e.tag);
    out_ += '>';
    if (e.tag != GUMBO_TAG_TABLE) return;
    --tables_;
    // Only the table that began the block writing ends it; inner tables closing leave it on.
    if (e.depth == blocks_from_) blocks_from_ = -1;
  }
};

// Collects the <style> elements outside the body (the body keeps its own).
class StyleCollector : public HtmlVisitor {
 public:
  explicit StyleCollector(std::string& out) : out_(out) {}

 private:
  std::string& out_;

  void text(std::string_view) override {}
  // A <style>'s text is taken here, so its children are not walked; the body is not entered, since
  // Cleaner writes the body's own styles.
  bool open(const HtmlElement& e) override {
    if (e.tag == GUMBO_TAG_STYLE) append_style(e.node, true, out_);
    return e.tag != GUMBO_TAG_STYLE && e.tag != GUMBO_TAG_BODY;
  }
};

// Looks only at the root's direct children; without a body element the whole root is used.
const GumboNode* find_body(const GumboNode* root) {
  const GumboVector& kids = root->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    auto* child = static_cast<const GumboNode*>(kids.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == GUMBO_TAG_BODY) return child;
  }
  return root;
}

// Plain text.

bool is_block(GumboTag tag) {
  static constexpr std::array kBlock = {
      GUMBO_TAG_P,      GUMBO_TAG_DIV,     GUMBO_TAG_TR,         GUMBO_TAG_TABLE, GUMBO_TAG_UL,
      GUMBO_TAG_OL,     GUMBO_TAG_H1,      GUMBO_TAG_H2,         GUMBO_TAG_H3,    GUMBO_TAG_H4,
      GUMBO_TAG_H5,     GUMBO_TAG_H6,      GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_PRE,   GUMBO_TAG_HR,
      GUMBO_TAG_LI,     GUMBO_TAG_SECTION, GUMBO_TAG_ARTICLE,    GUMBO_TAG_DD,    GUMBO_TAG_DT,
      GUMBO_TAG_HEADER, GUMBO_TAG_FOOTER,  GUMBO_TAG_ADDRESS};
  return std::find(kBlock.begin(), kBlock.end(), tag) != kBlock.end();
}

// Elements that begin a line of their own but no paragraph.
bool is_line(GumboTag tag) {
  return tag == GUMBO_TAG_LI || tag == GUMBO_TAG_TR || tag == GUMBO_TAG_DT || tag == GUMBO_TAG_DD;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

class TextRenderer : public HtmlVisitor {
 public:
  std::string out;

 private:
  int preformatted_ = 0;  // <pre> elements open around the walk

  bool open(const HtmlElement& e) override {
    const GumboTag tag = e.tag;
    if (is_dropped_element(tag) || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD ||
        tag == GUMBO_TAG_TITLE)
      return false;
    if (tag == GUMBO_TAG_BR) {
      out += '\n';
      return false;
    }
    // Rows, list items and definition parts start a line without a blank line; list items get a "-
    // " mark. LI and TR are also block tags, so close ends their line.
    if (is_line(tag)) {
      if (!out.empty() && out.back() != '\n') out += '\n';
      if (tag == GUMBO_TAG_LI) out += "- ";
    } else if (is_block(tag)) {
      out += '\n';
    }
    if (tag == GUMBO_TAG_PRE) ++preformatted_;
    return true;
  }

  void close(const HtmlElement& e) override {
    if (e.tag == GUMBO_TAG_PRE) --preformatted_;
    if (is_block(e.tag))
      out += '\n';
    else if (e.tag == GUMBO_TAG_TD || e.tag == GUMBO_TAG_TH)
      out += ' ';
  }

  // Outside <pre>, a run of blanks becomes one space, and blanks right after a blank or a line
  // break are dropped.
  void text(std::string_view t) override {
    if (preformatted_ > 0) {
      out += t;
      return;
    }
    for (char c : t) {
      if (!is_space(c))
        out += c;
      else if (!out.empty() && !is_space(out.back()))
        out += ' ';
    }
  }
};

// Trims blanks at line ends and starts, keeps at most two line breaks in a row, trims the ends.
std::string tidy_lines(std::string_view text) {
  std::string out;
  size_t pos = 0;
  int breaks = 0;
  // `<=` lets the text after the last line break, possibly empty, go through as the last line.
  while (pos <= text.size()) {
    size_t nl = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, nl - pos);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) {
      ++breaks;
    } else {
      // breaks counts the empty lines since the last written one. For "a\n\n\n\nb", three empty
      // lines give min(4, 2) = 2 breaks, "a\n\nb". Empty lines before the first text write
      // nothing.
      if (!out.empty()) out.append(std::min(breaks + 1, 2), '\n');
      out += line;
      breaks = 0;
    }
    pos = nl + 1;
  }
  return out;
}

}  // namespace

CleanHtml clean_html(std::string_view html, int max_tables, const PictureAddress& picture) {
  ParsedHtml parsed = parse_html(html);
  // Input the parser rejects is kept whole, escaped, as preformatted text.
  if (!parsed) return {"", "<pre>" + escape_html(html) + "</pre>", false};
  CleanHtml clean;
  StyleCollector styles(clean.styles);
  // The style walk's depth limit is kMaxDepth - 1, one below the body walk's.
  walk_html_node(parsed->root, 0, styles, kMaxDepth - 1);
  Cleaner body(clean.body, max_tables, picture);
  walk_html_children(find_body(parsed->root), 0, body, kMaxDepth);
  return clean;
}

std::string html_to_text(std::string_view html) {
  ParsedHtml parsed = parse_html(html);
  // Input the parser rejects is returned as it came, with no tidying.
  if (!parsed) return std::string(html);
  TextRenderer renderer;
  walk_html_node(find_body(parsed->root), 0, renderer, kMaxDepth - 1);
  return tidy_lines(renderer.out);
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace qo::converter
