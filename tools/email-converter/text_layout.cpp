#include "text_layout.h"

#include <algorithm>
#include <array>
#include <string>

#include "records/utf8.h"

namespace qo::converter {
namespace {

std::unique_ptr<PangoContext, GObjectDeleter> new_context(PangoDirection base) {
  PangoContext* c = pango_font_map_create_context(pango_cairo_font_map_get_default());
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(c, options);
  cairo_font_options_destroy(options);
  pango_context_set_base_dir(c, base);
  return std::unique_ptr<PangoContext, GObjectDeleter>(c);
}

// The measuring contexts of this thread, one for each base direction a layout takes (see
// new_layout): no hinting of metrics, so positions do not depend on the surface drawn on.
PangoContext* context(PangoDirection base = PANGO_DIRECTION_WEAK_LTR) {
  thread_local const std::array contexts{new_context(PANGO_DIRECTION_WEAK_LTR),
                                         new_context(PANGO_DIRECTION_LTR),
                                         new_context(PANGO_DIRECTION_RTL)};
  if (base == PANGO_DIRECTION_LTR) return contexts[1].get();
  if (base == PANGO_DIRECTION_RTL) return contexts[2].get();
  return contexts[0].get();
}

// The family list as pango reads it: names without quotes, parted by commas.
std::string family_list(std::string_view families) {
  std::string out;
  for (char c : families)
    if (c != '"' && c != '\'') out += c;
  return out.empty() ? std::string("sans-serif") : out;
}

}  // namespace

Font make_font(std::string_view families, double size, int weight, bool italic) {
  Font font(pango_font_description_new());
  pango_font_description_set_family(font.get(), family_list(families).c_str());
  pango_font_description_set_absolute_size(font.get(), std::min(size, kMaxFontSize) * PANGO_SCALE);
  pango_font_description_set_weight(font.get(), static_cast<PangoWeight>(weight));
  pango_font_description_set_style(font.get(), italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return font;
}

namespace {

bool is_noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

// Whether `text` may hold a noncharacter: each one's UTF-8 form holds EF B7, BF BE or BF BF.
bool may_hold_noncharacter(std::string_view text) {
  for (std::string_view bytes : {"\xEF\xB7", "\xBF\xBE", "\xBF\xBF"})
    if (text.find(bytes) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string without_noncharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const utf8::Sequence s = utf8::sequence_at(text, at);
    const std::string_view bytes = text.substr(at, s.length);
    out.append(s.valid && is_noncharacter(utf8::code_point(bytes)) ? utf8::kReplacement : bytes);
    at += s.length;
  }
  return out;
}

namespace {

// `text` as pango can set it: without NULs (pango ends the text at the first) and noncharacters,
// held in `kept` when anything had to change.
std::string_view settable(std::string_view text, std::string& kept) {
  if (text.find('\0') == std::string_view::npos && !may_hold_noncharacter(text)) return text;
  kept = without_noncharacters(text);
  std::erase(kept, '\0');
  return kept;
}

// A layout of settable `text`. In PANGO_DIRECTION_WEAK_LTR each paragraph takes the direction
// of its first letter that has one, else that of the paragraph before (the first: left to right);
// in PANGO_DIRECTION_LTR or PANGO_DIRECTION_RTL every paragraph is set in that direction.
Layout new_layout(std::string_view text, const PangoFontDescription* font, double width,
                  PangoDirection direction = PANGO_DIRECTION_WEAK_LTR) {
  Layout layout(pango_layout_new(context(direction)));
  pango_layout_set_font_description(layout.get(), font);
  if (direction != PANGO_DIRECTION_WEAK_LTR) pango_layout_set_auto_dir(layout.get(), false);
  // Right-to-left paragraphs align to the right, as they do where their direction is found.
  if (direction == PANGO_DIRECTION_RTL) pango_layout_set_alignment(layout.get(), PANGO_ALIGN_RIGHT);
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  if (width > 0) {
    pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  }
  return layout;
}

}  // namespace

Layout make_layout(std::string_view text, const PangoFontDescription* font, double width) {
  std::string kept;
  return new_layout(settable(text, kept), font, width);
}

namespace {

// A long line is set this many bytes at a time, or twice, four times ... as many while a piece
// sets on one line, up to kMaxPieceBytes: pango's time for a piece without breaks between words
// grows with the square of its length.
constexpr size_t kPieceBytes = 1024;
constexpr size_t kMaxPieceBytes = 32 * 1024;

// The direction the first letter of `line` that has one sets, as pango finds it; NEUTRAL when
// none does.
PangoDirection letters_direction(std::string_view line) {
  for (size_t at = 0; at < line.size();) {
    const utf8::Sequence s = utf8::sequence_at(line, at);
    if (s.valid) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      PangoDirection d = pango_unichar_direction(utf8::code_point(line.substr(at, s.length)));
      G_GNUC_END_IGNORE_DEPRECATIONS
      if (d != PANGO_DIRECTION_NEUTRAL) return d;
    }
    at += s.length;
  }
  return PANGO_DIRECTION_NEUTRAL;
}

// The lines of `text`, parted by line breaks (a text ending in one ends in an empty line).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= text.size(); at += lines.back().size() + 1)
    lines.push_back(text.substr(at, std::min(text.find('\n', at), text.size()) - at));
  return lines;
}

// Where the first of `lines` that has a letter setting a direction starts; past the end when none
// has.
size_t start_of_letters(std::string_view lines) {
  for (std::string_view line : split_lines(lines))
    if (letters_direction(line) != PANGO_DIRECTION_NEUTRAL)
      return static_cast<size_t>(line.data() - lines.data());
  return lines.size() + 1;
}

// A text set as consecutive pieces: runs of lines as one piece each, long lines in pieces; each
// line in the direction it takes in the whole text.
class WrappedPieces {
 public:
  WrappedPieces(const PangoFontDescription* font, double width) : font_(font), width_(width) {}

  // Lines (parted by line breaks) none of them long.
  void add_lines(std::string_view lines) {
    // Lines without letters after a right-to-left line go on right to left; a layout would set
    // them left to right when they start it.
    if (inherited_ == PANGO_DIRECTION_RTL) {
      size_t letters = start_of_letters(lines);
      if (letters > 0) add_whole(lines.substr(0, letters - 1), PANGO_DIRECTION_RTL);
      if (letters > lines.size()) return;
      lines.remove_prefix(letters);
    }
    add_whole(lines, PANGO_DIRECTION_WEAK_LTR);
    for (std::string_view line : split_lines(lines)) follow(line);
  }

  void add_long_line(std::string_view line) {
    follow(line);
    const PangoDirection direction =
        inherited_ == PANGO_DIRECTION_RTL ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR;
    while (!line.empty()) line.remove_prefix(add_piece(line, direction));
  }

  std::vector<WrappedPiece> take() && { return std::move(pieces_); }

 private:
  // The direction a line takes where no letter of it sets one is that of the line before.
  void follow(std::string_view line) {
    if (PangoDirection own = letters_direction(line); own != PANGO_DIRECTION_NEUTRAL)
      inherited_ = own;
  }

  void add_whole(std::string_view text, PangoDirection direction) {
    Layout layout = new_layout(text, font_, width_, direction);
    int lines = pango_layout_get_line_count(layout.get());
    pieces_.push_back({std::move(layout), lines});
  }

  // Sets a piece of the start of `line`; returns how many of its bytes the piece holds. The piece
  // keeps the lines of a longer start but its last, which the whole line may wrap elsewhere.
  size_t add_piece(std::string_view line, PangoDirection direction) {
    for (size_t bytes = kPieceBytes; bytes < line.size(); bytes *= 2) {
      size_t cut = utf8::prefix(line, bytes).size();
      Layout layout = new_layout(line.substr(0, cut), font_, width_, direction);
      int lines = pango_layout_get_line_count(layout.get());
      if (lines > 1) {
        size_t held = pango_layout_get_line_readonly(layout.get(), lines - 1)->start_index;
        pieces_.push_back({std::move(layout), lines - 1});
        return held;
      }
      if (bytes >= kMaxPieceBytes) {  // as of characters that take no room
        pieces_.push_back({std::move(layout), lines});
        return cut;
      }
    }
    add_whole(line, direction);
    return line.size();
  }

  const PangoFontDescription* font_;
  double width_;
  PangoDirection inherited_ = PANGO_DIRECTION_WEAK_LTR;
  std::vector<WrappedPiece> pieces_;
};

}  // namespace

std::vector<WrappedPiece> make_wrapped_pieces(std::string_view text,
                                              const PangoFontDescription* font, double width) {
  std::string kept;
  text = settable(text, kept);
  WrappedPieces pieces(font, width);
  size_t lines_start = 0;  // of the lines not yet set
  for (std::string_view line : split_lines(text)) {
    if (width <= 0 || line.size() <= kLongLine) continue;
    const size_t at = static_cast<size_t>(line.data() - text.data());
    if (at > lines_start) pieces.add_lines(text.substr(lines_start, at - 1 - lines_start));
    pieces.add_long_line(line);
    lines_start = at + line.size() + 1;
  }
  if (lines_start <= text.size()) pieces.add_lines(text.substr(lines_start));
  return std::move(pieces).take();
}

double layout_height(PangoLayout* layout) {
  int width = 0, height = 0;
  pango_layout_get_size(layout, &width, &height);
  return static_cast<double>(height) / PANGO_SCALE;
}

double layout_width(PangoLayout* layout) {
  int width = 0, height = 0;
  pango_layout_get_size(layout, &width, &height);
  return static_cast<double>(width) / PANGO_SCALE;
}

FontMetrics font_metrics(const PangoFontDescription* font) {
  PangoFontMetrics* m = pango_context_get_metrics(context(), font, nullptr);
  FontMetrics out{static_cast<double>(pango_font_metrics_get_ascent(m)) / PANGO_SCALE,
                  static_cast<double>(pango_font_metrics_get_descent(m)) / PANGO_SCALE};
  pango_font_metrics_unref(m);
  return out;
}

}  // namespace qo::converter
