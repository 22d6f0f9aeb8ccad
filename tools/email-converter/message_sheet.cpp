#include "message_sheet.h"

#include <algorithm>
#include <optional>
#include <string>

#include "html_render.h"
#include "inline_images.h"
#include "message_document.h"
#include "mime/html_probe.h"

namespace qo::converter {
namespace {

// A sheet is cut off at this height (some 2000 A4 pages), whatever its body's styles ask for.
constexpr double kMaxHeight = 2'000'000;
constexpr double kSubjectSize = 21;
constexpr double kLabelSize = 12.5;
constexpr double kValueSize = 13.5;
constexpr double kBodySize = 14;
constexpr double kLabelWidth = 104;
constexpr double kRowGap = 3;
constexpr double kRuleGap = 14;
constexpr double kTextGray = 0.12;
constexpr double kLabelGray = 0.42;
// A text of more lines is drawn line by line, only the lines that meet the page; so is a piece of a
// long line, whose layout holds a line it does not place.
constexpr size_t kWholeTextLines = 200;
constexpr size_t kPieceLines = 100;

// Tables nested in more tables than this are laid out as blocks: the layout engine lays each
// cell out two or three times to size its table's columns, so the work on a text grows about
// threefold with every table it lies in (20 tables around a word took minutes).
constexpr int kMaxTableNesting = 8;

// The HTML litehtml lays out: the kept style elements, then the cleaned body; none when the parser
// refuses the body (its markup would stand in one unwrapped <pre>, cut at the sheet's edge).
std::optional<std::string> html_document(const std::string& html) {
  CleanHtml clean = clean_html(html, kMaxTableNesting);
  if (!clean.parsed) return std::nullopt;
  return "<html><head>" + clean.styles + "</head><body>" + clean.body + "</body></html>";
}

// Whether the first letter of `line` that has a writing direction is a latin one (left to right);
// false when it has none or a non-ASCII character comes first.
bool starts_left_to_right(std::string_view line) {
  for (char c : line) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (g_ascii_isalpha(c)) return true;
  }
  return false;
}

// `paragraph` parted at line breaks into texts of about kPieceLines lines, each set apart: the
// cost of setting a text grows faster than its length. A piece starts only at a line whose
// direction its own first letter sets, so every line keeps the direction it has in the whole
// paragraph (a line without such a letter takes the direction of the line before).
std::vector<std::string_view> pieces(std::string_view paragraph) {
  std::vector<std::string_view> out;
  size_t start = 0, lines = 0;
  for (size_t nl = paragraph.find('\n'); nl != std::string_view::npos;
       nl = paragraph.find('\n', nl + 1)) {
    std::string_view next = paragraph.substr(nl + 1, paragraph.find('\n', nl + 1) - (nl + 1));
    if (++lines < kPieceLines || !starts_left_to_right(next)) continue;
    out.push_back(paragraph.substr(start, nl - start));
    start = nl + 1;
    lines = 0;
  }
  if (start < paragraph.size()) out.push_back(paragraph.substr(start));
  return out;
}

double pixels(int pango_units) { return static_cast<double>(pango_units) / PANGO_SCALE; }

}  // namespace

MessageSheet::MessageSheet(const MessageFacts& message, double width) : width_(width) {
  add_header(message, width);
  double top = rule_y_ + kRuleGap;
  const auto& content = message.content;
  std::optional<std::string> document;
  if (content.body_html) document = html_document(*content.body_html);
  // The layout engine parses the document again with the same parser: what the parser cannot
  // take is set as text.
  if (document && html_parse_survives(*document, kGumboDefaultOptions)) {
    html_ = std::make_unique<HtmlBody>(*document, inline_images(message), static_cast<int>(width));
    html_top_ = top;
    for (const Span& s : html_->spans()) spans_.push_back({s.top + top, s.bottom + top});
    height_ = top + html_->height();
  } else {
    height_ = top;
    std::string converted;
    if (content.body_html || content.body_text)
      add_text_body(body_as_text(message, converted), width);
  }
  height_ = std::min(height_, kMaxHeight);
  index_texts();
  std::sort(spans_.begin(), spans_.end(),
            [](const Span& a, const Span& b) { return a.top < b.top; });
}

MessageSheet::~MessageSheet() = default;

double MessageSheet::add_text(std::string_view text, const PangoFontDescription* font, double x,
                              double y, double width, double gray) {
  double top = y;
  for (WrappedPiece& piece : make_wrapped_pieces(text, font, width))
    y += place(std::move(piece), x, y, gray);
  return y - top;
}

// Places the piece's lines as its whole layout places them when drawn; returns their height.
double MessageSheet::place(WrappedPiece piece, double x, double y, double gray) {
  const bool whole = piece.lines == pango_layout_get_line_count(piece.layout.get());
  PlacedText placed{std::move(piece.layout), {}, x, y, y, gray, whole};
  PangoLayoutIter* iter = pango_layout_get_iter(placed.layout.get());
  for (int n = 0; n < piece.lines; ++n, pango_layout_iter_next_line(iter)) {
    int top = 0, bottom = 0;
    pango_layout_iter_get_line_yrange(iter, &top, &bottom);
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(iter, nullptr, &logical);
    placed.lines.push_back({pango_layout_iter_get_line_readonly(iter), pixels(logical.x),
                            pixels(pango_layout_iter_get_baseline(iter)), pixels(top),
                            pixels(bottom)});
    spans_.push_back({y + pixels(top), y + pixels(bottom)});
  }
  pango_layout_iter_free(iter);
  double height = whole ? layout_height(placed.layout.get()) : placed.lines.back().bottom;
  placed.bottom = y + height;
  texts_.push_back(std::move(placed));
  return height;
}

void MessageSheet::add_header(const MessageFacts& message, double width) {
  Font subject_font = make_font("sans-serif", kSubjectSize, 700);
  Font label_font = make_font("sans-serif", kLabelSize, 700);
  Font value_font = make_font("sans-serif", kValueSize);
  double y = 0;
  std::string subject = message.subject.empty() ? "(no subject)" : message.subject;
  y += add_text(subject, subject_font.get(), 0, y, width, kTextGray) + 10;
  for (const auto& [label, value] : header_lines(message)) {
    double label_height = add_text(label, label_font.get(), 0, y + 1, kLabelWidth - 10, kLabelGray);
    double value_height =
        add_text(value, value_font.get(), kLabelWidth, y, width - kLabelWidth, kTextGray);
    y += std::max(label_height, value_height) + kRowGap;
  }
  rule_y_ = y + kRuleGap - kRowGap;
}

void MessageSheet::add_text_body(std::string_view body, double width) {
  std::string text(body);
  std::erase(text, '\r');
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  Font font = make_font("sans-serif", kBodySize);
  double line = font_metrics(font.get()).ascent + font_metrics(font.get()).descent;
  double y = height_;
  // Paragraphs parted by empty lines, each set as one wrapped text; none past the sheet's end,
  // where nothing is drawn.
  size_t at = 0;
  while (at <= text.size() && y < kMaxHeight) {
    size_t end = text.find("\n\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view paragraph = std::string_view(text).substr(at, end - at);
    for (std::string_view piece : pieces(paragraph)) {
      if (y >= kMaxHeight) break;
      y += add_text(piece, font.get(), 0, y, width, kTextGray);
    }
    y += line;
    at = end + 2;
  }
  height_ = y;
}

void MessageSheet::index_texts() {
  reach_.resize(texts_.size());
  rest_top_.resize(texts_.size());
  double reach = -kMaxHeight;
  for (size_t i = 0; i < texts_.size(); ++i) reach_[i] = reach = std::max(reach, texts_[i].bottom);
  double rest_top = kMaxHeight * 2;
  for (size_t i = texts_.size(); i-- > 0;) rest_top_[i] = rest_top = std::min(rest_top, texts_[i].y);
}

// Draws the texts that meet the stretch; of a long text only the lines that meet it, each as the
// whole text would place it (a line's box widened by its own height, for letters reaching beyond
// it).
void MessageSheet::draw_texts(cairo_t* cr, double top, double bottom) const {
  size_t i = std::partition_point(reach_.begin(), reach_.end(),
                                  [top](double reach) { return reach < top; }) -
             reach_.begin();
  for (; i < texts_.size() && rest_top_[i] <= bottom; ++i) {
    const PlacedText& t = texts_[i];
    if (t.y > bottom || t.bottom < top) continue;
    cairo_set_source_rgb(cr, t.gray, t.gray, t.gray);
    if (t.whole && t.lines.size() <= kWholeTextLines) {
      cairo_move_to(cr, t.x, t.y);
      pango_cairo_show_layout(cr, t.layout.get());
      continue;
    }
    auto line = std::partition_point(t.lines.begin(), t.lines.end(), [&](const PlacedLine& l) {
      return t.y + l.bottom + (l.bottom - l.top) < top;
    });
    for (; line != t.lines.end() && t.y + line->top - (line->bottom - line->top) <= bottom;
         ++line) {
      cairo_move_to(cr, t.x + line->x, t.y + line->baseline);
      pango_cairo_show_layout_line(cr, line->line);
    }
  }
}

void MessageSheet::draw(cairo_t* cr, double top, double bottom) const {
  draw_texts(cr, top, bottom);
  if (rule_y_ >= top && rule_y_ <= bottom) {
    cairo_set_source_rgb(cr, 0.82, 0.84, 0.87);
    cairo_rectangle(cr, 0, rule_y_, width_, 1);
    cairo_fill(cr);
  }
  if (html_ && html_top_ <= bottom) {
    cairo_save(cr);
    cairo_translate(cr, 0, html_top_);
    html_->draw(cr, top - html_top_, bottom - html_top_);
    cairo_restore(cr);
  }
}

void MessageSheet::draw_part(cairo_t* cr, double top, double bottom) const {
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, width_, bottom - top);
  cairo_clip(cr);
  cairo_translate(cr, 0, -top);
  draw(cr, top, bottom);
  cairo_restore(cr);
}

std::vector<double> MessageSheet::page_ends(double page_height) const {
  std::vector<double> ends;
  double start = 0;
  while (height_ - start > page_height) {
    double end = start + page_height;
    // Only what starts in the page's lower half may move its end.
    auto lower_half = std::partition_point(spans_.begin(), spans_.end(), [&](const Span& s) {
      return s.top <= start + page_height / 2;
    });
    for (int round = 0; round < 4; ++round) {
      double moved = end;
      for (auto s = lower_half; s != spans_.end() && s->top < end; ++s)
        if (s->bottom > end) moved = std::min(moved, s->top);
      if (moved == end) break;
      end = moved;
    }
    ends.push_back(end);
    start = end;
  }
  ends.push_back(height_);
  return ends;
}

}  // namespace qo::converter
