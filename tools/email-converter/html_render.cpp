#include "html_render.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "css_references.h"
#include "records/ascii.h"

namespace qo::converter {
namespace {

// Elements nested deeper than this are left out, so hostile nesting cannot exhaust the stack.
constexpr int kMaxDepth = 200;
// HTML estimated to nest deeper than this is not handed to the parser at all.
constexpr int kMaxParseDepth = 1000;

struct OutputDeleter {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};
using Parsed = std::unique_ptr<GumboOutput, OutputDeleter>;

// Elements that never stay open around what follows them: void elements, and those the parser
// closes by itself when a sibling begins.
bool never_nests(std::string_view name) {
  static constexpr std::array<std::string_view, 28> kNames = {
      "area",  "base",   "br",       "col",   "embed", "hr",    "img",  "input", "link", "meta",
      "param", "source", "track",    "wbr",   "p",     "li",    "dt",   "dd",    "tr",   "td",
      "th",    "option", "optgroup", "tbody", "thead", "tfoot", "html", "body"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// A cheap upper estimate of how deep elements nest in `html`: start tags open a level, end tags
// close one. The parser's time grows with the square of the depth, so deeper input is not parsed.
bool nests_deeper_than(std::string_view html, int limit) {
  int depth = 0;
  for (size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    bool end_tag = i + 1 < html.size() && html[i + 1] == '/';
    size_t begin = i + 1 + (end_tag ? 1 : 0);
    size_t end = begin;
    while (end < html.size() && std::isalnum(static_cast<unsigned char>(html[end]))) ++end;
    if (end == begin || never_nests(ascii::lower(html.substr(begin, end - begin)))) continue;
    if (end_tag)
      depth = std::max(0, depth - 1);
    else if (++depth > limit)
      return true;
  }
  return false;
}

// The parsed document; none when `html` nests too deep to be parsed in reasonable time.
Parsed parse(std::string_view html) {
  if (nests_deeper_than(html, kMaxParseDepth)) return nullptr;
  return Parsed(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
}

bool is_dropped_element(GumboTag tag) {
  static constexpr std::array kDropped = {
      GUMBO_TAG_SCRIPT, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_IFRAME, GUMBO_TAG_FRAME, GUMBO_TAG_FRAMESET,
      GUMBO_TAG_OBJECT, GUMBO_TAG_EMBED,    GUMBO_TAG_APPLET, GUMBO_TAG_LINK,  GUMBO_TAG_META,
      GUMBO_TAG_BASE,   GUMBO_TAG_TEMPLATE, GUMBO_TAG_SVG,    GUMBO_TAG_MATH};
  return std::find(kDropped.begin(), kDropped.end(), tag) != kDropped.end();
}

bool is_void(GumboTag tag) {
  static constexpr std::array kVoid = {
      GUMBO_TAG_AREA,  GUMBO_TAG_BR,    GUMBO_TAG_COL,    GUMBO_TAG_HR,    GUMBO_TAG_IMG,
      GUMBO_TAG_INPUT, GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK, GUMBO_TAG_WBR};
  return std::find(kVoid.begin(), kVoid.end(), tag) != kVoid.end();
}

// The URL's scheme-like start, lower case, without leading blanks and control characters.
std::string url_start(std::string_view value) {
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

bool is_remote_url(std::string_view value) {
  std::string start = url_start(value);
  return starts(start, "http:") || starts(start, "https:") || starts(start, "ftp:") ||
         starts(start, "//") || starts(start, "\\\\");
}

bool is_url_attribute(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kUrl = {
      "src",  "srcset", "href",   "background", "poster", "action",  "formaction",
      "data", "lowsrc", "dynsrc", "xlink:href", "cite",   "longdesc"};
  return std::find(kUrl.begin(), kUrl.end(), name) != kUrl.end();
}

bool keep_attribute(GumboTag tag, const GumboAttribute& a) {
  std::string_view name = a.name;
  std::string_view value = a.value;
  if (starts(name, "on")) return false;
  if (name == "style") return !css_refers_outside(value);
  if (!is_url_attribute(name)) return true;
  if (is_script_url(value)) return false;
  if (tag == GUMBO_TAG_A && name == "href") return true;
  return !is_remote_url(value);
}

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) continue;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

class Cleaner {
 public:
  CleanHtml result;

  void body(const GumboNode* node) { children(node, result.body); }
  void collect_styles(const GumboNode* node, int depth = 0);

 private:
  int depth_ = 0;
  void children(const GumboNode* node, std::string& out);
  void element(const GumboNode* node, std::string& out);
  void text(const GumboNode* node, std::string& out);
};

void Cleaner::children(const GumboNode* node, std::string& out) {
  if (depth_ >= kMaxDepth) return;
  ++depth_;
  const GumboVector& kids = node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    auto* child = static_cast<const GumboNode*>(kids.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT)
      element(child, out);
    else if (child->type != GUMBO_NODE_COMMENT && child->type != GUMBO_NODE_TEMPLATE)
      text(child, out);
  }
  --depth_;
}

void Cleaner::text(const GumboNode* node, std::string& out) {
  const GumboNode* parent = node->parent;
  bool raw =
      parent && parent->type == GUMBO_NODE_ELEMENT && parent->v.element.tag == GUMBO_TAG_STYLE;
  if (raw)
    out += node->v.text.text;
  else
    append_escaped(out, node->v.text.text);
}

void Cleaner::element(const GumboNode* node, std::string& out) {
  const GumboElement& el = node->v.element;
  if (is_dropped_element(el.tag)) return;
  if (el.tag == GUMBO_TAG_STYLE) {
    std::string css;
    children(node, css);
    if (!css_refers_outside(css)) out += "<style>" + css + "</style>";
    return;
  }
  if (el.tag == GUMBO_TAG_UNKNOWN || el.tag == GUMBO_TAG_HTML || el.tag == GUMBO_TAG_HEAD ||
      el.tag == GUMBO_TAG_BODY) {
    children(node, out);  // an unknown tag keeps only its content
    return;
  }
  const char* name = gumbo_normalized_tagname(el.tag);
  out += '<';
  out += name;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    if (!keep_attribute(el.tag, *a)) continue;
    out += ' ';
    append_escaped(out, a->name);
    out += "=\"";
    append_escaped(out, a->value);
    out += '"';
  }
  out += '>';
  if (is_void(el.tag)) return;
  children(node, out);
  out += "</";
  out += name;
  out += '>';
}

void Cleaner::collect_styles(const GumboNode* node, int depth) {
  if (node->type != GUMBO_NODE_ELEMENT || depth >= kMaxDepth) return;
  if (node->v.element.tag == GUMBO_TAG_BODY) return;  // the body keeps its own
  if (node->v.element.tag == GUMBO_TAG_STYLE) {
    element(node, result.styles);
    return;
  }
  const GumboVector& kids = node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i)
    collect_styles(static_cast<const GumboNode*>(kids.data[i]), depth + 1);
}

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

class TextRenderer {
 public:
  std::string out;

  void node(const GumboNode* n, bool pre, int depth = 0) {
    if (depth >= kMaxDepth) return;
    if (n->type == GUMBO_NODE_ELEMENT)
      element(n, pre, depth);
    else if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
             n->type == GUMBO_NODE_CDATA)
      text(n->v.text.text, pre);
  }

 private:
  void element(const GumboNode* n, bool pre, int depth) {
    GumboTag tag = n->v.element.tag;
    if (is_dropped_element(tag) || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD ||
        tag == GUMBO_TAG_TITLE)
      return;
    if (tag == GUMBO_TAG_BR) {
      out += '\n';
      return;
    }
    if (is_line(tag)) {
      if (!out.empty() && out.back() != '\n') out += '\n';
      if (tag == GUMBO_TAG_LI) out += "- ";
    } else if (is_block(tag)) {
      out += '\n';
    }
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i)
      node(static_cast<const GumboNode*>(kids.data[i]), pre || tag == GUMBO_TAG_PRE, depth + 1);
    if (is_block(tag))
      out += '\n';
    else if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH)
      out += ' ';
  }

  void text(std::string_view t, bool pre) {
    if (pre) {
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
  while (pos <= text.size()) {
    size_t nl = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, nl - pos);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) {
      ++breaks;
    } else {
      if (!out.empty()) out.append(std::min(breaks + 1, 2), '\n');
      out += line;
      breaks = 0;
    }
    pos = nl + 1;
  }
  return out;
}

}  // namespace

CleanHtml clean_html(std::string_view html) {
  Parsed parsed = parse(html);
  if (!parsed) return {"", "<pre>" + escape_html(html) + "</pre>"};
  Cleaner cleaner;
  cleaner.collect_styles(parsed->root);
  cleaner.body(find_body(parsed->root));
  return std::move(cleaner.result);
}

std::string html_to_text(std::string_view html) {
  Parsed parsed = parse(html);
  if (!parsed) return std::string(html);
  TextRenderer renderer;
  renderer.node(find_body(parsed->root), false);
  return tidy_lines(renderer.out);
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace qo::converter
