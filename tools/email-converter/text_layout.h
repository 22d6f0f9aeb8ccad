// Text set by pango for the drawn formats (PDF, PNG): one measuring context, so a text measured
// while laying out takes the same room when drawn on any surface. Sizes are CSS pixels.
#pragma once

#include <pango/pangocairo.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qo::converter {

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Layout = std::unique_ptr<PangoLayout, GObjectDeleter>;

struct FontDeleter {
  void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};
using Font = std::unique_ptr<PangoFontDescription, FontDeleter>;

// A font of `families` (a CSS family list such as "Arial, \"Noto Sans\", sans-serif"), `size`
// pixels high (at most kMaxFontSize), of `weight` (100-900), italic or not.
Font make_font(std::string_view families, double size, int weight = 400, bool italic = false);

// Larger sizes are set at this one: a font FreeType cannot scale leaves its face unable to draw any
// text for the rest of the process, and no page is this tall.
inline constexpr double kMaxFontSize = 4000;

// `text` with every noncharacter (U+FDD0..U+FDEF and the last two code points of each plane) as
// U+FFFD: cairo refuses them in the texts it keeps in a PDF (metadata, outline entries, the text
// behind drawn glyphs) and then draws nothing more. Bytes that are no UTF-8 stay as they are.
std::string without_noncharacters(std::string_view text);

// `text` set in `font` (a NUL ends no text: it is left out, as the other renderings leave out
// control characters; noncharacters are drawn as U+FFFD); wrapped at word (else character)
// boundaries when `width` > 0 pixels. The paragraph direction follows the text's first strong
// character.
Layout make_layout(std::string_view text, const PangoFontDescription* font, double width = -1);

// Lines of more bytes are set in pieces by make_wrapped_pieces.
inline constexpr size_t kLongLine = 4096;

// A layout of which the first `lines` lines belong to the text set; the lines after them are set
// again by the next piece.
struct WrappedPiece {
  Layout layout;
  int lines;
};

// `text` as make_layout(text, font, width) sets it (`width` > 0), in consecutive pieces that
// together hold the same lines at the same places, each piece set below the lines of the one
// before: one piece when no line of `text` is longer than kLongLine bytes; else the lines between
// long lines as one piece each and every long line in pieces of a kilobyte or more, each set in the
// direction of the whole line. pango's time for a line grows with the square of its length where
// it holds no break between words, and past about 270 kB it sets nothing of the line.
std::vector<WrappedPiece> make_wrapped_pieces(std::string_view text,
                                              const PangoFontDescription* font, double width);

// The layout's height and width in pixels.
double layout_height(PangoLayout* layout);
double layout_width(PangoLayout* layout);

// The ascent, descent and line height of `font` in pixels.
struct FontMetrics {
  double ascent;
  double descent;
};
FontMetrics font_metrics(const PangoFontDescription* font);

}  // namespace qo::converter
