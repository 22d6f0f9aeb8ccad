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

class HtmlBody {
 public:
  // Lays out `html` (a whole document) `width` pixels wide; a body that needs more room (a wide
  // table, a picture) is shrunk to fit, down to kMinScale. `pictures` maps Content-IDs to bytes.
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
  std::unique_ptr<HtmlCanvas> canvas_;
  std::unique_ptr<litehtml::context> context_;
  litehtml::document::ptr document_;
  int width_;
  double scale_ = 1;
};

inline constexpr double kMinScale = 0.4;

}  // namespace qo::converter
