// A message laid out as a printed page shows it, for the drawn formats (PDF, PNG): the subject,
// the header lines (From, To, Cc, Date, attachment names), a rule, then the body. An HTML body is
// laid out with its own CSS (html_canvas.h), a text body as wrapped paragraphs. Units are CSS
// pixels; the sheet's top left corner is the origin.
#pragma once

#include <cairo.h>

#include <memory>
#include <vector>

#include "html_canvas.h"
#include "message_facts.h"
#include "text_layout.h"

namespace qo::converter {

class MessageSheet {
 public:
  MessageSheet(const MessageFacts& message, double width);
  ~MessageSheet();

  double height() const { return height_; }

  // Draws the stretch between `top` and `bottom` with its top left corner at the origin, clipped
  // to that stretch.
  void draw_part(cairo_t* cr, double top, double bottom) const;

  // Where consecutive pages of at most `page_height` end, the last at height(): a page ends above
  // a line of text or a picture it would cut, unless that would leave it less than half full.
  std::vector<double> page_ends(double page_height) const;

 private:
  // A line of a placed text: where it starts, its baseline and its box, from the text's origin.
  struct PlacedLine {
    PangoLayoutLine* line;  // owned by the text's layout
    double x;
    double baseline;
    double top;
    double bottom;
  };
  struct PlacedText {
    Layout layout;
    std::vector<PlacedLine> lines;
    double x;
    double y;
    double bottom;
    double gray;  // 0 black ... 1 white
    bool whole;   // the layout holds only the placed lines
  };
  double add_text(std::string_view text, const PangoFontDescription* font, double x, double y,
                  double width, double gray);
  double place(WrappedPiece piece, double x, double y, double gray);
  void add_header(const MessageFacts& message, double width);
  void add_text_body(std::string_view body, double width);
  void draw(cairo_t* cr, double top, double bottom) const;
  void draw_texts(cairo_t* cr, double top, double bottom) const;
  void index_texts();

  std::vector<PlacedText> texts_;
  // For each text, the lowest bottom of it and those before it, and the highest top of it and
  // those after it: a page finds the texts that may meet it by two searches.
  std::vector<double> reach_;
  std::vector<double> rest_top_;
  std::vector<Span> spans_;
  std::unique_ptr<HtmlBody> html_;
  double html_top_ = 0;
  double rule_y_ = 0;
  double width_;
  double height_ = 0;
};

}  // namespace qo::converter
