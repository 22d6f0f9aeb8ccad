// An HTML body laid out with its CSS by litehtml and drawn on a cairo surface with pango. The HTML
// must be cleaned first (clean_html); nothing is run and nothing is fetched: "cid:" pictures come
// from the message, every other picture and style sheet is left out.
#pragma once

#include <litehtml.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inline_images.h"
#include "text_layout.h"

namespace qo::converter {

// A vertical stretch that a page break should not cut: a line of text or a picture.
struct Span {
  double top;
  double bottom;
};

class HtmlCanvas;
class HtmlPictures;

class HtmlBody {
 public:
  // Lays out `html` (a whole document the HTML parser gets through) `width` pixels wide; a body
  // that needs more room (a wide table, a picture) is shrunk to fit, down to kMinScale. `pictures`
  // maps Content-IDs to bytes. A document with a long table is laid out in pieces (html_slices.h),
  // one at a time: each piece is drawn into a record and its layout let go before the next, and
  // the pieces are joined where the row that begins each one starts.
  HtmlBody(const std::string& html, std::map<std::string, std::string> pictures, int width);
  ~HtmlBody();
  HtmlBody(const HtmlBody&) = delete;
  HtmlBody& operator=(const HtmlBody&) = delete;

  double height() const;
  // Draws the part between `top` and `bottom` with the body's top left corner at the origin. The
  // body is drawn once when laid out into a record; a part paints only what meets it.
  void draw(cairo_t* cr, double top, double bottom) const;
  // The stretches page breaks should avoid, in body coordinates.
  std::vector<Span> spans() const;

 private:
  // One laid-out piece: its record, the stretch of it that shows (between `top` and `bottom` in
  // its own coordinates) and how far down the body its coordinates start.
  struct Piece {
    std::unique_ptr<HtmlCanvas> canvas;
    int top;
    int bottom;
    int shift;
    int height;  // of the piece's own layout
  };
  void add_piece(const std::string& html, bool joins_above, bool joins_below);
  void draw_piece(cairo_t* cr, const Piece& piece, const litehtml::position& clip) const;

  std::unique_ptr<HtmlPictures> pictures_;  // outlives the pieces that draw them
  std::unique_ptr<litehtml::context> context_;
  std::vector<Piece> pieces_;
  int width_;
  int layout_width_ = 0;  // of the widest piece
  int height_ = 0;        // the pieces' stretches together
  int seam_ = 0;          // where the next piece joins on
  double scale_ = 1;
};

inline constexpr double kMinScale = 0.4;

}  // namespace qo::converter
