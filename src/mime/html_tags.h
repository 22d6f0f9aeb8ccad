// Reading the tags of an HTML text as an HTML5 tokenizer finds them, without building anything:
// a tag's name and end, and where comments and the text of raw text elements and scripts end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qo::html_tags {

struct Tag {
  std::string name;  // in lower case
  bool self_closing = false;
  size_t end = std::string_view::npos;  // just past its '>'; npos: the text ends inside the tag
};

// The tag whose name begins at html[at], read to its end past attribute values in quotes.
Tag read_tag(std::string_view html, size_t at);

// The end of a comment whose "<!--" ends at `at` (just past its "-->" or "--!>"; "<!-->" and
// "<!--->" end at once); the text's end when it has none.
size_t comment_end(std::string_view html, size_t at);

// Where the raw text of element `name` (a style, a title, ...) that begins at `at` ends: at its
// end tag, or the text's end.
size_t raw_text_end(std::string_view html, size_t at, std::string_view name);

// The same for a script, whose text may hold "<!--<script>...</script>" without ending.
size_t script_end(std::string_view html, size_t at);

// How many start tags html[from, to) would hold if it were read as markup.
size_t tags_within(std::string_view html, size_t from, size_t to);

}  // namespace qo::html_tags
