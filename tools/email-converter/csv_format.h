// CSV rows as RFC 4180 writes them, safe to open in a spreadsheet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qo::converter {

// One cell: a text that starts with "=", "+", "-", "@", TAB or CR gets a leading "'" (so a
// spreadsheet never reads it as a formula); a cell holding a comma, a double quote, CR or LF is
// enclosed in double quotes with each double quote doubled.
std::string csv_cell(std::string_view text);

// The cells joined by "," and ended by CR LF.
std::string csv_row(const std::vector<std::string>& cells);

}  // namespace qo::converter
