// A long HTML document parted at rows of its long tables, for a layout engine that is handed one
// part at a time. The engine builds a table's grid in time that grows with the square of its rows,
// and its laid-out document takes some 175 bytes for each byte of HTML: a report of 50 000 rows
// would take minutes and gigabytes in one piece.
//
// Each piece is a document of its own: the start of the whole document up to and including its
// <body> tag (the styles), the start tags of the elements its first row lies in, its stretch of
// the document, then the row that begins the next piece, and the end tags that close what is open
// there. The row a piece begins with and the row that begins the next one carry kCutRowAttribute
// ("first" and "next"), so the laid-out pieces can be joined where that row starts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qo::converter {

inline constexpr const char* kCutRowAttribute = "data-qo-cut";

// Tables of at least this many rows are parted ...
inline constexpr size_t kLongTableRows = 2000;
// ... into pieces of at least this many rows (counting every row since the last cut).
inline constexpr size_t kPieceRows = 1000;

class HtmlSlices {
 public:
  // The pieces of `document`; none when it holds no table of kLongTableRows rows or more. The
  // document must be one the HTML parser gets through (html_parse_survives with the default
  // options), and stay alive and unchanged while the slices are used.
  //
  // A piece ends before a row of a long table that
  // - follows at least kPieceRows rows (of any table) since the last cut, and at least as many
  //   bytes as the piece's repeated start (the styles and the start tags around the row);
  // - is an odd row of its row group (the first, third, ...), so striped rows keep their colours;
  // - is not spanned by a cell of an earlier row (unless kPieceRows * 4 rows went by without a
  //   cut: that cell is then cut short);
  // - lies, as the elements around it, between start and end tags written in the document.
  static std::optional<HtmlSlices> find(std::string_view document);

  size_t size() const { return cuts_.size() + 1; }
  // The document of piece `i` (< size()).
  std::string piece(size_t i) const;

  // Where a piece ends: before the row whose start tag begins at `at`.
  struct Cut {
    size_t at;
    size_t row_end;     // just after the row's end tag
    std::string open;   // the document's start and the start tags around the row
    std::string close;  // their end tags, the innermost first
  };

 private:
  HtmlSlices(std::string_view document, std::vector<Cut> cuts)
      : document_(document), cuts_(std::move(cuts)) {}

  std::string_view document_;
  std::vector<Cut> cuts_;
};

}  // namespace qo::converter
