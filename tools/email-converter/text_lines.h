// The lines of a text body read a stretch at a time, as body_lines gives them of the whole text,
// so a long text is never held whole: each line is handed on once its end is read.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qo::converter {

class TextLines {
 public:
  using Take = std::function<void(std::string_view line)>;
  explicit TextLines(Take take) : take_(std::move(take)) {}

  // The next stretch of the text.
  void add(std::string_view text);
  // The text has ended: its last line is handed on (the line breaks at its end are not lines).
  void finish();

 private:
  void complete_line();

  Take take_;
  std::string line_;       // the line being read, its carriage returns left out
  size_t held_empty_ = 0;  // empty lines not handed on yet: at the text's end they are no lines
  bool handed_any_ = false;
};

}  // namespace qo::converter
