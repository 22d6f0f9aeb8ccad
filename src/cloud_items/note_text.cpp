#include "cloud_items/note_text.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "records/ascii.h"

namespace qo {
namespace {

// Tags that never enclose others: void elements, and those whose end tag may be left out (an
// unclosed <p> or <li> nests nothing in the tree the parser builds).
bool opens_no_level(std::string_view name) {
  static constexpr std::array<std::string_view, 34> kNames = {
      "area",  "base",  "br",     "col",      "embed",    "hr",   "img", "input", "link",
      "meta",  "param", "source", "track",    "wbr",      "p",    "li",  "dt",    "dd",
      "tr",    "td",    "th",     "option",   "optgroup", "rb",   "rp",  "rt",    "rtc",
      "thead", "tbody", "tfoot",  "colgroup", "caption",  "html", "head"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// How deep the elements of `html` nest, counted from its start and end tags without parsing:
// an estimate that is never far below the parser's own depth (a "/>" ends no element in HTML but
// a void one, so it is not looked at). Linear in the text's length.
size_t rough_nesting(std::string_view html) {
  size_t depth = 0, deepest = 0;
  for (size_t lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
    if (lt + 1 >= html.size()) break;
    if (html[lt + 1] == '/') {
      if (depth > 0) --depth;
      continue;
    }
    if (!ascii::is_alpha(html[lt + 1])) continue;
    size_t end = lt + 1;
    std::string name;
    while (end < html.size() && ascii::is_alnum(html[end]) && name.size() < 16)
      name.push_back(ascii::lower(html[end++]));
    if (opens_no_level(name)) continue;
    deepest = std::max(deepest, ++depth);
  }
  return deepest;
}

enum class Kind { Inline, Skip, Line, Paragraph, Break, Item, Cell, Verbatim };

Kind kind_of(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_NOSCRIPT:
      return Kind::Skip;
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_BLOCKQUOTE:
      return Kind::Paragraph;
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_TEXTAREA:
      return Kind::Verbatim;
    case GUMBO_TAG_BR:
      return Kind::Break;
    case GUMBO_TAG_LI:
      return Kind::Item;
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
      return Kind::Cell;
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_TR:
      return Kind::Line;
    default:
      return Kind::Inline;
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Gathers the text: blanks collapse, and breaks asked for by the elements are written only when
// more text follows, at most one empty line at a time.
class TextWriter {
 public:
  void line_end() { breaks_ = std::max(breaks_, 1); }
  void paragraph() { breaks_ = std::max(breaks_, 2); }
  void hard_break() { ++breaks_; }

  // Text whose blanks collapse into one space.
  void flowing(std::string_view text) {
    for (char c : text) {
      if (is_blank(c)) {
        space_ = true;
        continue;
      }
      begin_text();
      out_.push_back(c);
    }
  }

  // Text written as it stands (CR LF and CR become LF).
  void verbatim(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      if (c == '\r') {
        if (i + 1 < text.size() && text[i + 1] == '\n') continue;
        c = '\n';
      }
      if (c == '\n') {
        hard_break();
        continue;
      }
      begin_text();
      out_.push_back(c);
    }
  }

  // A tab before a table cell that is not the first of its line.
  void cell_gap() {
    space_ = false;
    if (!out_.empty() && breaks_ == 0) verbatim("\t");
  }

  std::string finish() {
    trim_line_end();
    return std::move(out_);
  }

 private:
  void trim_line_end() {
    while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\t')) out_.pop_back();
  }

  void begin_text() {
    if (out_.empty()) {
      breaks_ = 0;
      space_ = false;
      return;
    }
    if (breaks_ > 0) {
      trim_line_end();
      out_.append(static_cast<size_t>(std::min(breaks_, 2)), '\n');
      breaks_ = 0;
      space_ = false;
      return;
    }
    if (space_ && out_.back() != ' ' && out_.back() != '\n') out_.push_back(' ');
    space_ = false;
  }

  std::string out_;
  int breaks_ = 0;
  bool space_ = false;
};

class NoteRenderer {
 public:
  std::string render(const GumboNode* root) {
    // Depth-first without recursion: (node, entered) pairs.
    std::vector<std::pair<const GumboNode*, bool>> stack = {{root, false}};
    while (!stack.empty()) {
      auto [node, entered] = stack.back();
      stack.pop_back();
      if (entered) {
        leave(node);
        continue;
      }
      if (!enter(node)) continue;
      stack.push_back({node, true});
      const GumboVector& children =
          node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
      for (unsigned i = children.length; i > 0; --i)
        stack.push_back({static_cast<const GumboNode*>(children.data[i - 1]), false});
    }
    return writer_.finish();
  }

 private:
  // Writes what comes before the node's children; false when they are not to be walked.
  bool enter(const GumboNode* node) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        if (verbatim_depth_ > 0)
          writer_.verbatim(node->v.text.text);
        else
          writer_.flowing(node->v.text.text);
        return false;
      case GUMBO_NODE_ELEMENT:
        break;
      default:  // document, comment, template
        return node->type == GUMBO_NODE_DOCUMENT;
    }
    switch (kind_of(node->v.element.tag)) {
      case Kind::Skip:
        return false;
      case Kind::Break:
        writer_.hard_break();
        return false;
      case Kind::Line:
        writer_.line_end();
        break;
      case Kind::Paragraph:
        writer_.paragraph();
        break;
      case Kind::Verbatim:
        writer_.paragraph();
        ++verbatim_depth_;
        break;
      case Kind::Item:
        writer_.line_end();
        writer_.verbatim("- ");
        break;
      case Kind::Cell:
        writer_.cell_gap();
        break;
      case Kind::Inline:
        break;
    }
    return true;
  }

  void leave(const GumboNode* node) {
    if (node->type != GUMBO_NODE_ELEMENT) return;
    switch (kind_of(node->v.element.tag)) {
      case Kind::Line:
      case Kind::Item:
        writer_.line_end();
        break;
      case Kind::Verbatim:
        --verbatim_depth_;
        writer_.paragraph();
        break;
      case Kind::Paragraph:
        writer_.paragraph();
        break;
      default:
        break;
    }
  }

  TextWriter writer_;
  int verbatim_depth_ = 0;
};

}  // namespace

std::string note_html_to_text(std::string_view html) {
  if (rough_nesting(html) > kMaxNoteNesting) return std::string(html);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // nothing is done with parse errors: keep none
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (output == nullptr) return {};
  std::string text = NoteRenderer().render(output->document);
  gumbo_destroy_output(&options, output);
  return text;
}

}  // namespace qo
