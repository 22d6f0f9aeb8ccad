#include "mime/html_nesting.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mime/html_tags.h"
#include "records/ascii.h"

// The count follows the tree construction of an HTML5 parser closely enough never to fall below
// it: the elements counted as open are those the parser may still hold open, each with its depth
// in the tree. Where the parser's rules are not followed here, elements stay counted longer than
// the parser keeps them: an end tag closes only what the parser would surely close, formatting
// elements (b, i, font, ...) stay counted when closed with others, since the parser may open them
// again, and the content of raw text elements counts as nested elements.

namespace qo {
namespace {

template <size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr auto kVoid = std::to_array<std::string_view>(
    {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
     "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});

constexpr auto kFormatting =
    std::to_array<std::string_view>({"a", "b", "big", "code", "em", "font", "i", "nobr", "s",
                                     "small", "strike", "strong", "tt", "u"});

// HTML elements that end the search for an element that an end tag closes ("any other" end tag).
constexpr auto kSpecial = std::to_array<std::string_view>(
    {"address",    "applet",  "area",    "article", "aside",     "base",     "basefont", "bgsound",
     "blockquote", "body",    "br",      "button",  "caption",   "center",   "col",      "colgroup",
     "dd",         "details", "dir",     "div",     "dl",        "dt",       "embed",    "fieldset",
     "figcaption", "figure",  "footer",  "form",    "frame",     "frameset", "h1",       "h2",
     "h3",         "h4",      "h5",      "h6",      "head",      "header",   "hgroup",   "hr",
     "html",       "iframe",  "img",     "input",   "keygen",    "li",       "link",     "listing",
     "main",       "marquee", "menu",    "meta",    "nav",       "noembed",  "noframes", "noscript",
     "object",     "ol",      "p",       "param",   "plaintext", "pre",      "script",   "section",
     "select",     "source",  "style",   "summary", "table",     "tbody",    "td",       "template",
     "textarea",   "tfoot",   "th",      "thead",   "title",     "tr",       "track",    "ul",
     "wbr",        "xmp",     "menuitem"});

// HTML elements beyond which an element is not "in scope" for an end tag.
constexpr auto kScopeBoundary = std::to_array<std::string_view>(
    {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"});

// Markers: closing one ends what formatting elements opened inside it could be opened again.
constexpr auto kMarker =
    std::to_array<std::string_view>({"applet", "caption", "marquee", "object", "td", "th"});

// Elements the parser closes of itself when others come ("implied end tags").
constexpr auto kImpliedEnd = std::to_array<std::string_view>(
    {"dd", "dt", "li", "optgroup", "option", "p", "rb", "rp", "rt", "rtc"});

// Start tags that close an open paragraph first.
constexpr auto kClosesParagraph = std::to_array<std::string_view>(
    {"address", "article", "aside",    "blockquote", "center", "details", "dialog",   "dir",
     "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "header",   "hgroup",
     "main",    "menu",    "nav",      "ol",         "p",      "section", "summary",  "ul",
     "h1",      "h2",      "h3",       "h4",         "h5",     "h6",      "pre",      "listing",
     "form",    "hr",      "xmp",      "li",         "dd",     "dt",      "plaintext"});

// End tags that close their element only when it is in scope, with all above it.
constexpr auto kScopedEnd = std::to_array<std::string_view>(
    {"address", "article", "aside",  "blockquote", "button",     "center", "details", "dialog",
     "dir",     "div",     "dl",     "fieldset",   "figcaption", "figure", "footer",  "header",
     "hgroup",  "listing", "main",   "menu",       "nav",        "ol",     "pre",     "section",
     "summary", "ul",      "applet", "marquee",    "object",     "dd",     "dt"});

constexpr auto kHeading = std::to_array<std::string_view>({"h1", "h2", "h3", "h4", "h5", "h6"});

constexpr auto kTablePart = std::to_array<std::string_view>(
    {"caption", "col", "colgroup", "tbody", "td", "tfoot", "th", "thead"});

// Elements that may stand in the head: a noscript among them ends where the body begins.
constexpr auto kHeadContent =
    std::to_array<std::string_view>({"base", "basefont", "bgsound", "link", "meta", "noframes",
                                     "noscript", "script", "style", "template", "title"});

// Elements whose content the parser takes as text up to their own end tag.
constexpr auto kRawText = std::to_array<std::string_view>(
    {"style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"});

enum class Space : uint8_t { Html, Svg, Math };

// An element the parser may hold open.
struct Open {
  std::string name;
  Space space = Space::Html;
  uint32_t depth = 0;      // in the tree: a child of the body at 1
  bool uncertain = false;  // perhaps closed already by the parser: closed alone when met
};

bool is_html(const Open& e, std::string_view name) {
  return e.space == Space::Html && e.name == name;
}

// svg and math elements whose content is HTML again.
bool is_integration_point(const Open& e) {
  if (e.space == Space::Svg)
    return among(std::to_array<std::string_view>({"foreignobject", "desc", "title"}), e.name);
  if (e.space == Space::Math)
    return among(std::to_array<std::string_view>({"mi", "mo", "mn", "ms", "mtext"}), e.name);
  return false;
}

bool is_boundary(const Open& e) {
  if (e.space == Space::Html) return among(kScopeBoundary, e.name);
  return is_integration_point(e) || (e.space == Space::Math && e.name == "annotation-xml");
}

// Classes of open elements; each entry records the nearest one at or below it.
enum Class : size_t {
  kSpecialClass,  // ends the search of an end tag for its element
  kScope,         // ends the search for an element "in scope"
  kListScope,     // ... and ol, ul
  kButtonScope,   // ... and button
  kTableScope,    // table, template
  kTableMode,     // the table part whose rules apply to table tags, or a template
  kSelectStop,    // anything but option and optgroup
  kHtmlElement,
  kTemplate,
  kMarkerClass,  // elements whose formatting elements the parser never opens again outside them
  kClassCount
};

bool in_class(const Open& e, Class c) {
  const bool html = e.space == Space::Html;
  switch (c) {
    case kSpecialClass:
      return html ? among(kSpecial, e.name) : is_boundary(e);
    case kScope:
      return is_boundary(e);
    case kListScope:
      return is_boundary(e) || is_html(e, "ol") || is_html(e, "ul");
    case kButtonScope:
      return is_boundary(e) || is_html(e, "button");
    case kTableScope:
      return is_html(e, "table") || is_html(e, "template");
    case kTableMode:
      return html && (among(kTablePart, e.name) || e.name == "tr" || e.name == "table");
    case kSelectStop:
      return !is_html(e, "option") && !is_html(e, "optgroup");
    case kHtmlElement:
      return html;
    case kTemplate:
      return is_html(e, "template");
    case kMarkerClass:
      return html && among(kMarker, e.name);
    default:
      return false;
  }
}

constexpr uint32_t kNone = 0;

// The elements counted as open, with what finds one quickly: each name's open elements and, for
// each entry, the nearest element of each class. Places are 1 + the index; 0 is none.
class OpenElements {
 public:
  explicit OpenElements(size_t limit) : limit_(limit) {}

  size_t deepest() const { return deepest_; }
  bool over_limit() const { return deepest_ > limit_; }
  size_t size() const { return stack_.size(); }
  const Open* top() const { return stack_.empty() ? nullptr : &stack_.back().open; }
  const Open& at(uint32_t place) const { return stack_[place - 1].open; }
  uint32_t top_depth() const { return stack_.empty() ? 0 : stack_.back().open.depth; }

  // Elements with nothing else in them, `levels` deep below the current node.
  void leaf(size_t levels = 1) { deepest_ = std::max<size_t>(deepest_, top_depth() + levels); }

  // A new element, a child of the current node.
  void push(std::string name, Space space) { place(Open{std::move(name), space, top_depth() + 1}); }

  void pop() {
    positions_[key(at(size()))].pop_back();
    stack_.pop_back();
  }

  // The topmost open element `name` of `space`.
  uint32_t topmost(std::string_view name, Space space = Space::Html) const {
    auto it = positions_.find(key(space, name));
    return it == positions_.end() || it->second.empty() ? kNone : it->second.back();
  }
  // The nearest element of class `c` from the top.
  uint32_t nearest(Class c) const { return stack_.empty() ? kNone : stack_.back().nearest[c]; }

  // The topmost open HTML element `name` that no element of class `stop` lies above.
  uint32_t reachable(std::string_view name, Class stop) const {
    uint32_t p = topmost(name);
    return p != kNone && nearest(stop) <= p ? p : kNone;
  }

  // Closes the element at `p` and all above it; an uncertain one alone.
  void close_from(uint32_t p) {
    if (at(p).uncertain) return remove(p);
    pop_from(p, p + 1, among(kMarker, at(p).name));
  }

  // Closes all above the element at `p` (0: all).
  void close_above(uint32_t p) { pop_from(p + 1, p + 1, false); }

 private:
  // Closes the elements from `first` up. Formatting elements from `kept_from` up stay counted,
  // uncertain, as children of the new current node: the parser may open them again, unless a
  // cell or caption closed with them (or a marker at `first`, when `marker`) lies below them.
  void pop_from(uint32_t first, uint32_t kept_from, bool marker) {
    std::vector<std::string> kept;
    bool past_marker = marker;
    for (uint32_t i = first; i <= size(); ++i) {
      const Open& e = at(i);
      if (e.space != Space::Html) continue;
      if (e.name == "td" || e.name == "th" || e.name == "caption") past_marker = true;
      if (i >= kept_from && !past_marker && among(kFormatting, e.name)) kept.push_back(e.name);
    }
    while (size() >= first) pop();
    for (std::string& name : kept) {
      push(std::move(name), Space::Html);
      stack_.back().open.uncertain = true;  // opened again only if content comes
    }
  }

 public:
  // Takes the element at `p` out alone: those above it stay where they are in the tree.
  void remove(uint32_t p) {
    std::vector<Open> above;
    for (uint32_t i = p + 1; i <= size(); ++i) above.push_back(at(i));
    while (size() >= p) pop();
    for (Open& e : above) place(std::move(e));
  }

  // The formatting element at `p` and the block right above it change places in the tree: the
  // block becomes its sibling, and a new copy of it the block's child around the block's content.
  void swap_with_block(uint32_t p) {
    std::vector<Open> above;
    for (uint32_t i = p; i <= size(); ++i) above.push_back(at(i));
    while (size() >= p) pop();
    Open block = above[1], copy = above[0];
    block.depth = copy.depth++;
    place(std::move(block));
    place(std::move(copy));
    for (size_t i = 2; i < above.size(); ++i) place(std::move(above[i]));
  }

  void mark_uncertain(uint32_t p) { stack_[p - 1].open.uncertain = true; }

 private:
  struct Entry {
    Open open;
    std::array<uint32_t, kClassCount> nearest;
  };

  // The parser tells HTML elements apart by its own table of names: all others are one to it.
  static std::string key(Space space, std::string_view name) {
    std::string key(name);
    if (space == Space::Html && gumbo_tag_enum(key.c_str()) == GUMBO_TAG_UNKNOWN) key = "?";
    key.insert(key.begin(), static_cast<char>('0' + static_cast<int>(space)));
    return key;
  }
  static std::string key(const Open& e) { return key(e.space, e.name); }

  void place(Open e) {
    Entry entry{std::move(e), {}};
    const uint32_t self = static_cast<uint32_t>(size()) + 1;
    for (size_t c = 0; c < kClassCount; ++c)
      entry.nearest[c] =
          in_class(entry.open, static_cast<Class>(c)) ? self : nearest(static_cast<Class>(c));
    positions_[key(entry.open)].push_back(self);
    deepest_ = std::max<size_t>(deepest_, entry.open.depth);
    stack_.push_back(std::move(entry));
  }

  std::vector<Entry> stack_;
  std::unordered_map<std::string, std::vector<uint32_t>> positions_;
  size_t deepest_ = 0;
  size_t limit_;
};

// What the content of a start tag's element is to the tag reader.
enum class Content { Markup, RawText, Script, PlainText };

// The parser's tree construction, as far as the depth of the tree is concerned.
class Nesting {
 public:
  explicit Nesting(size_t limit) : open_(limit) {}

  size_t deepest() const { return open_.deepest(); }
  bool over_limit() const { return open_.over_limit(); }
  // Elements counted below the current node without being held open.
  void leaf(size_t levels) { open_.leaf(levels); }

  // Whether the current node is svg or math content, where tags follow other rules.
  bool in_foreign() const {
    const Open* top = open_.top();
    return top && top->space != Space::Html && !is_integration_point(*top);
  }

  Content start_tag(const std::string& name, bool self_closing) {
    if (open_.nearest(kTemplate)) return start_in_template(name);
    if (mathml_in_text_point(name)) {
      open_foreign(name, Space::Math, self_closing);
      return Content::Markup;
    }
    if (in_foreign()) {
      if (!breaks_out_of_foreign(name)) {
        open_foreign(name, foreign_space(name), self_closing);
        return Content::Markup;
      }
      while (in_foreign()) open_.pop();
    }
    if (in_select() && select_start_tag(name)) return Content::Markup;
    leave_column_group(name);
    if (name == "svg" || name == "math") {
      open_foreign(name, name == "svg" ? Space::Svg : Space::Math, self_closing);
      return Content::Markup;
    }
    if (is_table_tag(name)) {
      table_start_tag(name);
      return Content::Markup;
    }
    if ((name == "form" || name == "isindex") && form_open_ && !open_.nearest(kTemplate))
      return Content::Markup;  // a form in a form is dropped
    if (among(kClosesParagraph, name) || name == "isindex") close_paragraph();
    if (among(kVoid, name)) {
      open_.leaf();
      return Content::Markup;
    }
    if (name == "isindex") {  // made a form of: form > label > input
      open_.leaf(3);
      return Content::Markup;
    }
    if (name == "html" || name == "body" || name == "head") return Content::Markup;
    if (!among(kHeadContent, name)) in_head_ = false;
    if (name == "form" && !open_.nearest(kTemplate)) form_open_ = true;
    if (name == "button") close_reachable(name, kScope);
    if (name == "a" || name == "nobr") close_formatting(name);
    if (name == "li") close_list_item({"li"});
    if (name == "dd" || name == "dt") close_list_item({"dd", "dt"});
    if (among(kHeading, name) && top_is_heading()) open_.pop();
    if ((name == "option" || name == "optgroup") && top_is("option")) open_.pop();
    if (name == "rb" || name == "rtc" || name == "rp" || name == "rt") close_ruby_parts(name);
    open_.push(name, Space::Html);
    if (name == "noscript" && in_head_) open_.mark_uncertain(static_cast<uint32_t>(open_.size()));
    if (name == "script") return Content::Script;
    if (name == "plaintext") return Content::PlainText;
    return among(kRawText, name) ? Content::RawText : Content::Markup;
  }

  void end_tag(const std::string& name) {
    if (open_.nearest(kTemplate)) {  // only the template's end tag closes anything there
      if (name == "template") open_.close_from(open_.topmost(name));
      if (name == "br" || name == "p") open_.leaf();
      return;
    }
    if (in_foreign() && end_foreign(name)) return;
    if (in_select()) return end_in_select(name);
    leave_column_group(name);
    if (name == "br") return open_.leaf();
    if (name == "p") return end_paragraph();
    if (name == "li") return close_reachable(name, kListScope);
    if (among(kHeading, name)) return close_heading();
    if (is_table_tag(name)) return end_table_part(name);
    if (name == "form") {  // the form alone: what is inside it stays open
      form_open_ = false;
      if (uint32_t p = open_.reachable(name, kScope)) open_.remove(p);
      return;
    }
    if (among(kScopedEnd, name)) return close_reachable(name, kScope);
    // A frameset stays counted: its end tag may stand where the parser ignores it.
    if (name == "html" || name == "body" || name == "frameset") return;
    if (among(kFormatting, name)) return end_formatting(name);
    close_reachable(name, kSpecialClass);
  }

 private:
  bool top_is(std::string_view name) const { return open_.top() && is_html(*open_.top(), name); }
  bool top_is_heading() const {
    const Open* top = open_.top();
    return top && top->space == Space::Html && among(kHeading, top->name);
  }

  void close_reachable(std::string_view name, Class stop) {
    if (uint32_t p = open_.reachable(name, stop)) open_.close_from(p);
  }

  // ---- templates ----

  // A template's content follows rules of its own; here every element in it (even a void one,
  // which svg and math content may hold open) stays open until the template ends, with the parts
  // a table implies around table cells, rows and columns; in svg and math content, a script or a
  // style holds markup.
  Content start_in_template(const std::string& name) {
    if (name == "isindex") {
      open_.leaf(3);
      return Content::Markup;
    }
    const bool foreign = in_foreign() && !breaks_out_of_foreign(name);
    if (foreign || name == "svg" || name == "math") {  // its content is markup
      const Space space = in_foreign()    ? foreign_space(name)
                          : name == "svg" ? Space::Svg
                                          : Space::Math;
      open_.push(name, space);
      return Content::Markup;
    }
    if (name == "td" || name == "th")
      push_all({"tbody", "tr", name});
    else if (name == "tr")
      push_all({"tbody", "tr"});
    else if (name == "col")
      push_all({"colgroup", "col"});
    else
      open_.push(name, Space::Html);
    if (name == "script") return Content::Script;
    if (name == "plaintext") return Content::PlainText;
    return among(kRawText, name) ? Content::RawText : Content::Markup;
  }

  // ---- svg and math ----

  // The space of the foreign element `name` opened in the current node: its own, but for svg in
  // MathML's annotation-xml.
  Space foreign_space(std::string_view name) const {
    const Open& top = *open_.top();
    const bool svg_in_annotation =
        name == "svg" && top.space == Space::Math && top.name == "annotation-xml";
    return svg_in_annotation ? Space::Svg : top.space;
  }

  // mglyph and malignmark in a MathML text element (mi, mo, ...) stay MathML.
  bool mathml_in_text_point(std::string_view name) const {
    const Open* top = open_.top();
    return (name == "mglyph" || name == "malignmark") && top && top->space == Space::Math &&
           is_integration_point(*top);
  }

  // Start tags that end svg or math content and are taken as HTML.
  static bool breaks_out_of_foreign(std::string_view name) {
    static constexpr auto kBreakOut = std::to_array<std::string_view>(
        {"b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
         "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
         "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
         "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
         "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"});
    return among(kBreakOut, name);
  }

  void open_foreign(const std::string& name, Space space, bool self_closing) {
    if (self_closing) return open_.leaf();
    open_.push(name, space);
  }

  // An end tag met in svg or math content; false when it is to be taken as HTML. It closes the
  // nearest foreign element of its name above the nearest HTML element.
  bool end_foreign(const std::string& name) {
    uint32_t p = std::max(open_.topmost(name, Space::Svg), open_.topmost(name, Space::Math));
    if (p == kNone || p <= open_.nearest(kHtmlElement)) return false;
    open_.close_from(p);
    return true;
  }

  // ---- select ----

  // In a select only options are taken: other tags are dropped, or end the select.
  bool in_select() const {
    uint32_t stop = open_.nearest(kSelectStop);
    return stop != kNone && is_html(open_.at(stop), "select");
  }
  bool select_in_table() const { return !table_mode().empty(); }
  void close_select() { open_.close_from(open_.nearest(kSelectStop)); }

  // A start tag met in a select; false when it is to be taken as in the body after all.
  bool select_start_tag(const std::string& name) {
    if (name == "option" || name == "optgroup" || name == "script" || name == "template")
      return false;
    const bool ends_select = name == "select" || name == "input" || name == "keygen" ||
                             name == "textarea" || (select_in_table() && is_table_tag(name));
    if (!ends_select) {  // dropped
      open_.leaf();
      return true;
    }
    close_select();
    return name == "select";  // the others are taken again after the select
  }

  void end_in_select(const std::string& name) {
    if (name == "optgroup" && top_is("option") && open_.size() >= 2 &&
        is_html(open_.at(static_cast<uint32_t>(open_.size()) - 1), "optgroup"))
      open_.pop();
    if (name == "option" || name == "optgroup") {
      if (top_is(name)) open_.pop();
      return;
    }
    const bool table_end = select_in_table() && is_table_tag(name);
    if (name != "select" && !(table_end && open_.reachable(name, kTableScope))) return;
    close_select();
    if (name != "select") end_tag(name);
  }

  // ---- paragraphs, lists, headings, ruby ----

  void close_paragraph() {
    if (uint32_t p = open_.reachable("p", kButtonScope)) open_.close_from(p);
  }

  void end_paragraph() {
    uint32_t p = open_.reachable("p", kButtonScope);
    if (p == kNone || open_.at(p).uncertain) open_.leaf();  // an empty paragraph is made
    if (p != kNone) open_.close_from(p);
  }

  // A new list item (or definition part) closes the open one, unless a block lies between.
  void close_list_item(std::initializer_list<std::string_view> names) {
    for (uint32_t p = static_cast<uint32_t>(open_.size()); p > 0; --p) {
      const Open& e = open_.at(p);
      if (e.space == Space::Html && std::find(names.begin(), names.end(), e.name) != names.end())
        return open_.close_from(p);
      if (in_class(e, kSpecialClass) && !is_html(e, "address") && !is_html(e, "div") &&
          !is_html(e, "p"))
        return;
    }
  }

  // A link in a link (or nobr in nobr) ends the open one first, as its end tag would: with what
  // is above it, or (past a block) by moving the block out, which keeps the depth. A link out of
  // scope is taken out alone.
  void close_formatting(std::string_view name) {
    uint32_t p = open_.topmost(name);
    if (p == kNone || open_.nearest(kMarkerClass) >= p) return;
    if (open_.nearest(kSpecialClass) < p)
      open_.close_from(p);
    else if (name == "a" && !open_.reachable(name, kScope))
      open_.remove(p);
  }

  // A formatting element's end tag: with no block above it, it closes what is above it too; a
  // block right above it is moved out of it (its content keeps its depth), at most eight times.
  // Any other block above it keeps the count as it is: the parser's reshuffle never deepens it.
  void end_formatting(std::string_view name) {
    uint32_t p = open_.reachable(name, kScope);
    for (int round = 0; p != kNone && round < 8; ++round) {
      if (open_.nearest(kSpecialClass) < p) return open_.close_from(p);
      if (!in_class(open_.at(p + 1), kSpecialClass)) return;
      open_.swap_with_block(p++);
    }
  }

  void close_heading() {
    uint32_t best = kNone;
    for (std::string_view h : kHeading) best = std::max(best, open_.reachable(h, kScope));
    if (best != kNone) open_.close_from(best);
  }

  void close_ruby_parts(std::string_view name) {
    if (!open_.reachable("ruby", kScope)) return;
    while (open_.top() && open_.top()->space == Space::Html &&
           among(kImpliedEnd, open_.top()->name) &&
           !((name == "rp" || name == "rt") && open_.top()->name == "rtc"))
      open_.pop();
  }

  // ---- tables ----

  static bool is_table_tag(std::string_view name) {
    return among(kTablePart, name) || name == "tr" || name == "table";
  }

  // The table part whose rules apply to table tags: "" in the body, else the nearest of table,
  // tbody/thead/tfoot, tr, td/th, caption and colgroup.
  std::string_view table_mode() const {
    uint32_t p = open_.nearest(kTableMode);
    return p == kNone ? std::string_view() : std::string_view(open_.at(p).name);
  }

  // In a column group only col and template are taken: anything else ends the group first.
  void leave_column_group(std::string_view name) {
    if (table_mode() == "colgroup" && name != "col" && name != "template")
      open_.close_from(open_.nearest(kTableMode));
  }

  void close_table_part(std::string_view name) {
    if (uint32_t p = open_.reachable(name, kTableScope)) open_.close_from(p);
  }

  void end_table_part(std::string_view name) { close_reachable(name, kTableScope); }

  // A table in the body: an open paragraph around it is closed only without quirks, which the
  // doctype decides; it stays counted, marked as perhaps closed.
  void open_table() {
    if (uint32_t p = open_.reachable("p", kButtonScope)) open_.mark_uncertain(p);
    open_.push("table", Space::Html);
  }

  // table, caption, col, colgroup, tbody, td, tfoot, th, thead, tr: their places in a table,
  // with the parts a table implies around them.
  void table_start_tag(const std::string& name) {
    for (;;) {
      const uint32_t mode_at = open_.nearest(kTableMode);
      const std::string mode(table_mode());
      const bool in_cell = mode == "td" || mode == "th" || mode == "caption";
      if (mode.empty() || (in_cell && name == "table")) {
        if (name == "table") return open_table();
        return open_.leaf();  // the body takes no other table part
      }
      if (in_cell) {
        close_table_part(mode);
        continue;
      }
      if (name == "table") {  // a table directly in a table ends it
        close_table_part("table");
        continue;
      }
      open_.close_above(mode_at);  // what was put beside the table
      if (mode == "tr") {
        if (name == "td" || name == "th") return open_.push(name, Space::Html);
        close_table_part("tr");
      } else if (mode != "table") {  // tbody, thead, tfoot
        if (name == "tr") return open_.push(name, Space::Html);
        if (name == "td" || name == "th") return push_all({"tr", name});
        close_table_part(mode);
      } else if (name == "col") {
        open_.push("colgroup", Space::Html);
        return open_.leaf();
      } else if (name == "td" || name == "th") {
        return push_all({"tbody", "tr", name});
      } else if (name == "tr") {
        return push_all({"tbody", "tr"});
      } else {
        return open_.push(name, Space::Html);  // caption, colgroup, tbody, tfoot, thead
      }
    }
  }

  void push_all(std::initializer_list<std::string> names) {
    for (const std::string& n : names) open_.push(n, Space::Html);
  }

  OpenElements open_;
  bool form_open_ = false;  // a form begun and not yet ended by its end tag
  bool in_head_ = true;     // no tag of the body's yet: a noscript may be the head's
};

// ---- Reading the tags ----

size_t past(std::string_view html, size_t found, size_t length) {
  return found == std::string_view::npos ? html.size() : found + length;
}

class TagReader {
 public:
  TagReader(std::string_view html, Nesting& nesting) : html_(html), nesting_(nesting) {}

  void run() {
    size_t i = html_.find('<');
    while (i < html_.size() && !nesting_.over_limit()) i = html_.find('<', markup_at(i));
  }

 private:
  // Reads the markup that begins with the '<' at `at`; returns where reading goes on.
  size_t markup_at(size_t at) {
    const std::string_view rest = html_.substr(at);
    if (rest.substr(0, 4) == "<!--") return html_tags::comment_end(html_, at + 4);
    if (rest.substr(0, 9) == "<![CDATA[" && nesting_.in_foreign())
      return text_until(at + 9, past(html_, html_.find("]]>", at + 9), 3));
    if (rest.substr(0, 2) == "<!" || rest.substr(0, 2) == "<?")
      return past(html_, html_.find('>', at + 2), 1);
    const bool end = rest.substr(0, 2) == "</";
    const size_t name_at = at + (end ? 2 : 1);
    if (name_at >= html_.size()) return html_.size();
    if (!ascii::is_alpha(html_[name_at])) {
      if (!end) return at + 1;                        // a '<' in the text
      if (html_[name_at] == '>') return name_at + 1;  // "</>" is dropped
      return past(html_, html_.find('>', name_at), 1);
    }
    const html_tags::Tag tag = html_tags::read_tag(html_, name_at);
    if (tag.end == std::string_view::npos) return html_.size();  // cut off: not a tag
    if (end) {
      nesting_.end_tag(tag.name);
      return tag.end;
    }
    switch (nesting_.start_tag(tag.name, tag.self_closing)) {
      case Content::Markup:
        return tag.end;
      case Content::RawText:
        return text_until(tag.end, html_tags::raw_text_end(html_, tag.end, tag.name));
      case Content::Script:
        return text_until(tag.end, html_tags::script_end(html_, tag.end));
      case Content::PlainText:
        return text_until(tag.end, html_.size());
    }
    return tag.end;
  }

  // Text that the parser might yet read as markup: its start tags count as nested elements.
  size_t text_until(size_t from, size_t to) {
    nesting_.leaf(html_tags::tags_within(html_, from, to));
    return to;
  }

  std::string_view html_;
  Nesting& nesting_;
};

}  // namespace

size_t html_nesting(std::string_view html, size_t limit) {
  Nesting nesting(limit);
  TagReader(html, nesting).run();
  return nesting.deepest();
}

}  // namespace qo
