// The generic IMAP response grammar. Two layers:
//  - ResponseFramer: finds where one whole response ends in a byte buffer (a line, plus any
//    literals "{n}\r\n" and the lines that follow them). Resumable: it says how many more bytes or
//    which line end it still needs, so a reader can pull a literal straight into its buffer.
//  - parse_args: turns a framed response into a tree of arguments (NIL, atom, quoted string,
//    literal, list) whose texts point into the buffer. Meaning (FETCH, LIST, STATUS...) is left to
//    the typed readers in imap_responses.h.
// Nothing here trusts the input: every malformed case is an error text, sizes and depth are
// bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace qo::imap {

struct Limits {
  size_t max_literal = size_t{1} << 31;      // one literal: the largest message we accept
  size_t max_line_text = size_t{256} << 20;  // the non-literal bytes of one response
  // One response as a whole, literals and lines together: the largest message plus 1 MiB of text
  // around it.
  size_t max_response = (size_t{1} << 31) + (size_t{1} << 20);
  size_t max_depth = 64;  // nested parenthesised lists
  // A list nested deeper than max_depth: an error, or (when set) one List argument whose text is
  // the whole list, read through but with no items.
  bool keep_deep_lists = false;
  size_t max_args = size_t{4} << 20;       // arguments in one response tree
  size_t max_search_results = 10'000'000;  // UIDs one SEARCH command may return
  size_t max_folders = 100'000;            // mailboxes one LIST command may return
};

class ResponseFramer {
 public:
  explicit ResponseFramer(Limits limits = {}) : limits_(limits) {}

  enum class Need { Line, Bytes, Done, Error };
  struct Step {
    Need need = Need::Line;
    size_t bytes = 0;  // Need::Bytes: how many more bytes the buffer must hold before calling again
  };

  // Looks at `buf` (the response so far, starting at its first byte) and says what comes next.
  // Need::Line: read more and call again. Need::Bytes: the buffer needs `bytes` more bytes.
  // Need::Done: the response is buf[0, size()). Need::Error: error() holds the text ("response
  // line too long", "literal size too large", "response too large").
  Step next(std::string_view buf);
  // After Need::Bytes, for a response nobody will read: the caller dropped `n` (at most
  // step.bytes) bytes of the current literal instead of appending them to the buffer. The literal,
  // and so the response, then ends `n` bytes earlier in the buffer; max_response still counts them.
  void skip(size_t n);
  size_t size() const { return done_; }
  const std::string& error() const { return error_; }
  void reset();

 private:
  Step fail(const char* text);
  bool too_large(size_t buffer_bytes) const;  // with the skipped bytes, past max_response

  Limits limits_;
  size_t scan_ = 0;  // where to look for the next LF
  size_t text_ = 0;  // non-literal bytes seen
  size_t literal_end_ = 0;
  size_t skipped_ = 0;  // literal bytes the caller dropped
  bool in_literal_ = false;
  size_t done_ = 0;
  std::string error_;
};

// One argument of a response. Texts are views into the framed buffer.
struct Arg {
  enum class Kind : uint8_t { Nil, Atom, Quoted, Literal, List };
  Kind kind = Kind::Nil;
  std::string_view text;   // Atom: the atom; Quoted: between the quotes, still escaped;
                           // Literal: the literal bytes; List: the raw text from '(' to ')'
  bool escaped = false;    // Quoted only: holds a backslash escape
  std::vector<Arg> items;  // List only

  bool is_string() const { return kind == Kind::Quoted || kind == Kind::Literal; }
  bool is_astring() const { return is_string() || kind == Kind::Atom; }
  // The value of an atom, quoted string (unescaped) or literal; empty for NIL and lists.
  std::string str() const;
  // Case-insensitive comparison of an atom with `word`.
  bool is_atom(std::string_view word) const;
};

// Parses the arguments of `text` (a framed response or the part of it after the leading words)
// up to its final line end. Atoms may hold a bracketed part with blanks, as "BODY[HEADER.FIELDS
// (FROM)]<0>". Errors name what was wrong, e.g. "unexpected ')'".
Result<std::vector<Arg>> parse_args(std::string_view text, const Limits& limits = {});

// Writing: the quoted form of `value` ("..." with \ and " escaped). `value` must be free of CR, LF
// and NUL; check with is_safe_text first.
std::string quote(std::string_view value);
bool is_safe_text(std::string_view value);  // no CR, LF or NUL

}  // namespace qo::imap
