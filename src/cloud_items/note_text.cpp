/*
 * Turns a note's HTML into plain text: parse_html builds the tree, walk_html_children drives
 * NoteRenderer through it, and NoteRenderer maps each element's role to a Kind and asks TextWriter
 * for the breaks, bullets and tabs that kind needs. TextWriter keeps breaks and spaces only as
 * pending requests and writes them just before the next character of text, so breaks at the start
 * or end never appear.
 */
#include "cloud_items/note_text.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "mime/html_reader.h"

namespace qo {

// The nesting bound given for notes must stay the one the HTML reader enforces.
static_assert(kMaxNoteNesting == kMaxHtmlNesting);

namespace {

enum class Kind { Inline, Skip, Line, Paragraph, Break, Item, Cell, Verbatim };

Kind kind_of(HtmlRole role) {
  switch (role) {
    case HtmlRole::Hidden:
      return Kind::Skip;
    case HtmlRole::Heading:
    case HtmlRole::Paragraph:
    case HtmlRole::List:
    case HtmlRole::DefinitionList:
    case HtmlRole::Table:
      return Kind::Paragraph;
    case HtmlRole::Preformatted:
    case HtmlRole::TextField:
      return Kind::Verbatim;
    case HtmlRole::Break:
      return Kind::Break;
    case HtmlRole::ListItem:
      return Kind::Item;
    case HtmlRole::Cell:
      return Kind::Cell;
    case HtmlRole::Division:
    case HtmlRole::Section:
    case HtmlRole::Disclosure:
    case HtmlRole::Row:
    case HtmlRole::Rule:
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
  // Each <br>, and each line feed of verbatim text, adds one, but begin_text writes at most two:
  // three <br> before text give one empty line.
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
        // The CR of a CR LF pair is dropped, so the LF alone makes the one break.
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
    // A row's line end is still pending before its first cell, so that cell gets no tab, while
    // later cells do. Clearing space_ keeps a blank between cells from becoming a space before the
    // tab.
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
    // Nothing written yet: pending breaks and spaces are dropped, so the text never starts with a
    // blank or an empty line.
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
    // A pending space after a line break was already cleared above, so a line never starts with a
    // space.
    if (space_ && out_.back() != ' ' && out_.back() != '\n') out_.push_back(' ');
    space_ = false;
  }

  std::string out_;
  int breaks_ = 0;
  bool space_ = false;
};

class NoteRenderer : public HtmlVisitor {
 public:
  std::string render(const GumboNode* document) {
    walk_html_children(document, 0, *this);
    return writer_.finish();
  }

 private:
  void text(std::string_view text) override {
    if (verbatim_depth_ > 0)
      writer_.verbatim(text);
    else
      writer_.flowing(text);
  }

  bool open(const HtmlElement& element) override {
    switch (kind_of(element.role)) {
      // Skip and Break answer false, so the element's children are not walked; a break only asks
      // for its line end.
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
        // A counter, not a flag, so text stays verbatim until the outermost <pre> or <textarea>
        // closes.
        ++verbatim_depth_;
        break;
      case Kind::Item:
        writer_.line_end();
        // Written verbatim so the blank after the dash is kept; flowing text would turn it into a
        // pending space.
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

  void close(const HtmlElement& element) override {
    switch (kind_of(element.role)) {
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
  ParsedHtml parsed = parse_html(html);
  if (!parsed) return std::string(html);
  // finish trims blanks after the last text; breaks still pending there are never written.
  return NoteRenderer().render(parsed->document);
}

}  // namespace qo
