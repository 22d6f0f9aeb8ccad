#include "text_layout.h"

#include <algorithm>
#include <string>

#include "records/utf8.h"

namespace qo::converter {
namespace {

// The measuring context of this thread: no hinting of metrics, so positions do not depend on the
// surface drawn on.
PangoContext* context() {
  thread_local std::unique_ptr<PangoContext, GObjectDeleter> ctx = [] {
    PangoContext* c = pango_font_map_create_context(pango_cairo_font_map_get_default());
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(c, options);
    cairo_font_options_destroy(options);
    pango_context_set_base_dir(c, PANGO_DIRECTION_WEAK_LTR);
    return std::unique_ptr<PangoContext, GObjectDeleter>(c);
  }();
  return ctx.get();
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

Layout make_layout(std::string_view text, const PangoFontDescription* font, double width) {
  Layout layout(pango_layout_new(context()));
  pango_layout_set_font_description(layout.get(), font);
  // pango ends the text at its first NUL.
  std::string kept;
  if (text.find('\0') != std::string_view::npos || may_hold_noncharacter(text)) {
    kept = without_noncharacters(text);
    std::erase(kept, '\0');
    text = kept;
  }
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  if (width > 0) {
    pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  }
  return layout;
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
