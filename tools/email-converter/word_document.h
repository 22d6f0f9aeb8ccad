// A Word 97-2003 binary document (.doc): the WordDocument and 1Table streams of paragraphs of
// formatted runs, for a compound file to hold. The text is stored as UTF-16, in one piece.
#pragma once

#include <string>
#include <vector>

namespace qo::converter {

struct WordRun {
  std::string text;  // UTF-8; control characters other than tab are shown as blanks
  bool bold = false;
  bool italic = false;
  bool underline = false;
  int half_points = 0;  // font size; 0 for the default (10.5 pt)
};

struct WordParagraph {
  std::vector<WordRun> runs;
  int heading = 0;  // 1-3: the style "heading N"; 0: "Normal"
  bool page_break_before = false;
};

struct WordStreams {
  std::string word_document;
  std::string table;  // the stream "1Table"
};

// The streams of a document holding `paragraphs` (an empty list gives one empty paragraph).
WordStreams word_streams(const std::vector<WordParagraph>& paragraphs);

}  // namespace qo::converter
