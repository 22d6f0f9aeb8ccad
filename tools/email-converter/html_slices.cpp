#include "html_slices.h"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "mime/html_reader.h"
#include "records/ascii.h"

namespace qo::converter {
namespace {

// Rows a cell may span, as browsers bound them.
constexpr size_t kMaxRowSpan = 65534;

bool is_section(GumboTag tag) {
  return tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT;
}

// An element whose own children are a table's rows.
bool is_row_group(GumboTag tag) { return tag == GUMBO_TAG_TABLE || is_section(tag); }

// Calls `visit` with each element among the children of `node`.
template <typename Visit>
void for_each_child_element(const GumboNode* node, Visit visit) {
  const GumboVector& kids = node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    auto* kid = static_cast<const GumboNode*>(kids.data[i]);
    if (kid->type == GUMBO_NODE_ELEMENT) visit(kid);
  }
}

// The rows among the children of `node`.
size_t child_rows(const GumboNode* node) {
  size_t rows = 0;
  for_each_child_element(node,
                         [&](const GumboNode* kid) { rows += kid->v.element.tag == GUMBO_TAG_TR; });
  return rows;
}

// The rows of a table: those of its row groups and its own.
size_t table_rows(const GumboNode* table) {
  size_t rows = child_rows(table);
  for_each_child_element(table, [&](const GumboNode* kid) {
    if (is_section(kid->v.element.tag)) rows += child_rows(kid);
  });
  return rows;
}

// The most rows a cell of `row` spans (1 when none spans more).
size_t row_span(const GumboNode* row) {
  size_t most = 1;
  for_each_child_element(row, [&](const GumboNode* cell) {
    const GumboAttribute* a = gumbo_get_attribute(&cell->v.element.attributes, "rowspan");
    if (a)
      most = std::max(most, std::min<size_t>(std::strtoul(a->value, nullptr, 10), kMaxRowSpan));
  });
  return most;
}

bool has_start_tag(const GumboNode* node) { return node->v.element.original_tag.length > 0; }

// Finds the cuts in one walk over the parsed document.
class CutFinder : public HtmlVisitor {
 public:
  explicit CutFinder(std::string_view document) : document_(document) {}

  std::vector<HtmlSlices::Cut> cuts;

 private:
  struct Open {
    const GumboNode* node;
    size_t rows = 0;        // of a row group: its rows met so far
    size_t spanned_to = 0;  // of a row group: the first of its rows no earlier cell spans
  };

  std::string_view document_;
  std::vector<Open> open_;          // the elements the walk is in, the innermost last
  std::vector<size_t> tables_;      // the rows of each table the walk is in
  size_t body_ = 0;                 // where the body lies in open_ (its elements follow)
  size_t body_end_ = 0;             // just after the body's start tag; 0: no body seen yet
  size_t rows_since_cut_ = 0;
  size_t last_cut_ = 0;

  size_t offset(const GumboStringPiece& piece) const {
    return static_cast<size_t>(piece.data - document_.data());
  }

  void text(std::string_view) override {}

  bool open(const HtmlElement& e) override {
    if (e.tag == GUMBO_TAG_BODY && !body_end_ && has_start_tag(e.node)) {
      body_ = open_.size();
      body_end_ = offset(e.node->v.element.original_tag) + e.node->v.element.original_tag.length;
    }
    if (e.tag == GUMBO_TAG_TABLE) tables_.push_back(table_rows(e.node));
    if (e.tag == GUMBO_TAG_TR) row(e.node);
    open_.push_back({e.node});
    return true;
  }

  void close(const HtmlElement& e) override {
    if (e.tag == GUMBO_TAG_TABLE) tables_.pop_back();
    open_.pop_back();
  }

  void row(const GumboNode* node) {
    Open* group = open_.empty() ? nullptr : &open_.back();
    if (!group || !is_row_group(group->node->v.element.tag)) {
      ++rows_since_cut_;
      return;
    }
    size_t index = group->rows++;
    bool spanned = group->spanned_to > index;
    if (!tables_.empty() && tables_.back() >= kLongTableRows && index % 2 == 0 &&
        rows_since_cut_ >= kPieceRows && (!spanned || rows_since_cut_ >= 4 * kPieceRows))
      cut_before(node);
    group->spanned_to = std::max(group->spanned_to, index + row_span(node));
    ++rows_since_cut_;
  }

  // Cuts before `row` when it and the elements around it have written tags and the piece is long
  // enough for its repeated start.
  void cut_before(const GumboNode* row) {
    const GumboElement& r = row->v.element;
    if (!body_end_ || r.original_tag.length < 4 || r.original_end_tag.length == 0) return;
    size_t at = offset(r.original_tag);
    std::string_view start = document_.substr(at, 4);
    if (!ascii::istarts_with(start, "<tr") || (start[3] != ' ' && start[3] != '>')) return;
    HtmlSlices::Cut cut{at, offset(r.original_end_tag) + r.original_end_tag.length,
                        std::string(document_.substr(0, body_end_)), "</body></html>"};
    for (size_t i = body_ + 1; i < open_.size(); ++i) {
      const GumboNode* node = open_[i].node;
      if (!has_start_tag(node) || node->v.element.tag == GUMBO_TAG_UNKNOWN) return;
      cut.open +=
          std::string_view(node->v.element.original_tag.data, node->v.element.original_tag.length);
      cut.close.insert(0, std::string("</") + gumbo_normalized_tagname(node->v.element.tag) + ">");
    }
    if (at - last_cut_ < cut.open.size()) return;
    cuts.push_back(std::move(cut));
    last_cut_ = at;
    rows_since_cut_ = 0;
  }
};

// Whether `document` holds at least kLongTableRows row tags: fewer rows need no parse.
bool may_hold_long_table(std::string_view document) {
  size_t rows = 0;
  for (size_t at = document.find("<tr"); at != std::string_view::npos && rows < kLongTableRows;
       at = document.find("<tr", at + 3))
    ++rows;
  return rows >= kLongTableRows;
}

constexpr std::string_view kFirstMark = " data-qo-cut=\"first\"";
constexpr std::string_view kNextMark = " data-qo-cut=\"next\"";

}  // namespace

std::optional<HtmlSlices> HtmlSlices::find(std::string_view document) {
  if (!may_hold_long_table(document)) return std::nullopt;
  GumboOutput* parsed =
      gumbo_parse_with_options(&kGumboDefaultOptions, document.data(), document.size());
  CutFinder finder(document);
  walk_html_node(parsed->root, 0, finder);
  gumbo_destroy_output(&kGumboDefaultOptions, parsed);
  if (finder.cuts.empty()) return std::nullopt;
  return HtmlSlices(document, std::move(finder.cuts));
}

std::string HtmlSlices::piece(size_t i) const {
  std::string out;
  size_t from = 0;
  size_t to = i < cuts_.size() ? cuts_[i].at : document_.size();
  if (i > 0) {
    const Cut& first = cuts_[i - 1];
    out += first.open;
    out += document_.substr(first.at, 3);  // "<tr"
    out += kFirstMark;
    from = first.at + 3;
  }
  out += document_.substr(from, to - from);
  if (i < cuts_.size()) {
    const Cut& next = cuts_[i];
    out += document_.substr(next.at, 3);
    out += kNextMark;
    out += document_.substr(next.at + 3, next.row_end - next.at - 3);
    out += next.close;
  }
  return out;
}

}  // namespace qo::converter
