/*
 * Frames IMAP responses and parses their arguments. ResponseFramer::next is called again on the
 * same growing buffer, resuming at scan_, waiting for literal_end_ inside a literal and repeating
 * Done or Error until reset. parse_args then reads one framed text left to right with a stack of
 * open lists, building Args whose texts are views into that text.
 */
#include "imap_service/imap_parser.h"

#include <cstring>

#include "records/ascii.h"

namespace qo::imap {

namespace {

// Looks for a literal marker "{n}" or "{n+}" at the end of `line` (CR/LF already removed).
// Returns false when there is none; sets `error` when the marker is malformed or too large.
bool literal_marker(std::string_view line, size_t max_literal, size_t& size, std::string& error) {
  // The marker must close the line: "x {12}" and "x {12+}" both give 12, while "x {}" and "x 12}"
  // return false and leave the line as plain text.
  if (line.empty() || line.back() != '}') return false;
  size_t end = line.size() - 1;
  if (end > 0 && line[end - 1] == '+') --end;
  size_t begin = end;
  while (begin > 0 && ascii::is_digit(line[begin - 1])) --begin;
  if (begin == 0 || line[begin - 1] != '{' || begin == end) return false;
  // Up to 19 digits fit in uint64_t, so the loop below cannot overflow; longer sizes are refused
  // unread, still returning true with error set.
  if (end - begin > 19) {
    error = "literal size too large";
    return true;
  }
  uint64_t n = 0;
  for (size_t i = begin; i < end; ++i) n = n * 10 + static_cast<uint64_t>(line[i] - '0');
  if (n > max_literal) {
    error = "literal size too large";
    return true;
  }
  size = static_cast<size_t>(n);
  return true;
}

// True when `line` (the first line of a response) is a continuation request or a status
// response (tagged or untagged OK, NO, BAD, BYE, PREAUTH). Their text may end in something that
// looks like a literal marker ("NO Mailbox doesn't exist: x{3}" echoes a mailbox name), but the
// grammar gives them no literals: reading one there would wait for bytes that never come.
bool is_status_line(std::string_view line) {
  if (!line.empty() && line[0] == '+') return true;
  size_t sp = line.find(' ');
  // Otherwise the second word decides: "* OK ready" and "a1 NO failed" match, while "* 3 FETCH
  // (...)" does not, since its second word is the number.
  if (sp == 0 || sp == std::string_view::npos) return false;
  std::string_view rest = line.substr(sp + 1);
  std::string_view word = rest.substr(0, rest.find(' '));
  for (std::string_view status : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
    if (ascii::iequals(word, status)) return true;
  return false;
}

}  // namespace

void ResponseFramer::reset() {
  scan_ = 0;
  text_ = 0;
  literal_end_ = 0;
  skipped_ = 0;
  in_literal_ = false;
  done_ = 0;
  error_.clear();
}

ResponseFramer::Step ResponseFramer::next(std::string_view buf) {
  if (!error_.empty()) return {Need::Error, 0};
  if (done_ != 0) return {Need::Done, 0};
  for (;;) {
    // A literal's bytes are never scanned for LF; once the buffer holds all of them, scanning
    // resumes right after the literal.
    if (in_literal_) {
      if (buf.size() < literal_end_) return {Need::Bytes, literal_end_ - buf.size()};
      in_literal_ = false;
      scan_ = literal_end_;
    }
    size_t seg_start = scan_;
    const void* lf =
        buf.size() > scan_ ? std::memchr(buf.data() + scan_, '\n', buf.size() - scan_) : nullptr;
    if (!lf) {
      // No LF yet: the partial line is counted now and scan_ moves to the end, so the next call
      // only scans newly read bytes.
      text_ += buf.size() - scan_;
      scan_ = buf.size();
      if (text_ > limits_.max_line_text) return fail("response line too long");
      if (too_large(scan_)) return fail("response too large");
      return {Need::Line, 0};
    }
    size_t pos = static_cast<size_t>(static_cast<const char*>(lf) - buf.data());
    text_ += pos + 1 - seg_start;
    if (text_ > limits_.max_line_text) return fail("response line too long");
    if (too_large(pos + 1)) return fail("response too large");
    // The line segment that just ended, without its CR LF; the marker must sit at its end.
    size_t line_begin = literal_end_;
    // Only the bytes since the last literal (or the start) can hold the marker.
    std::string_view line = buf.substr(line_begin, pos - line_begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t size = 0;
    // Only the first line (line_begin 0) may be a status line; a line after a literal is always
    // tested for another marker.
    if ((line_begin != 0 || !is_status_line(line)) &&
        literal_marker(line, limits_.max_literal, size, error_)) {
      if (!error_.empty()) return {Need::Error, 0};
      if (size > SIZE_MAX - (pos + 1)) return fail("literal size too large");
      // Refused before any of its bytes are read: the size is only the server's claim.
      if (too_large(pos + 1 + size)) return fail("response too large");
      // For a first line "* 1 FETCH (BODY[] {5}\r\n" the LF is at 22, so the literal fills bytes
      // 23 to 27 and literal_end_ is 28.
      literal_end_ = pos + 1 + size;
      in_literal_ = true;
      continue;
    }
    done_ = pos + 1;
    return {Need::Done, 0};
  }
}

void ResponseFramer::skip(size_t n) {
  literal_end_ -= n;
  skipped_ += n;
}

ResponseFramer::Step ResponseFramer::fail(const char* text) {
  error_ = text;
  return {Need::Error, 0};
}

bool ResponseFramer::too_large(size_t buffer_bytes) const {
  // Compares skipped_ with the room left instead of adding, so the sum cannot overflow; the first
  // test keeps the subtraction from wrapping.
  return buffer_bytes > limits_.max_response || skipped_ > limits_.max_response - buffer_bytes;
}

std::string Arg::str() const {
  switch (kind) {
    case Kind::Atom:
    case Kind::Literal:
      return std::string(text);
    case Kind::Quoted: {
      // Each backslash is dropped and the byte after it kept, so the view a\"b gives a"b.
      if (!escaped) return std::string(text);
      std::string out;
      out.reserve(text.size());
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        out.push_back(text[i]);
      }
      return out;
    }
    default:
      return {};
  }
}

bool Arg::is_atom(std::string_view word) const {
  return kind == Kind::Atom && ascii::iequals(text, word);
}

Result<std::vector<Arg>> parse_args(std::string_view text, const Limits& limits) {
  struct Open {
    std::vector<Arg> items;
    size_t start = 0;
  };
  // The bottom entry collects the top-level arguments; each list opened pushes one more. count
  // totals arguments at every depth against max_args.
  std::vector<Open> stack(1);
  size_t count = 0;
  size_t i = 0;
  const size_t n = text.size();
  size_t deep = 0;        // lists open past max_depth (keep_deep_lists): read, their items not kept
  size_t deep_start = 0;  // where the outermost of them began
  auto add = [&](Arg a) -> bool {
    // Inside a list past max_depth nothing is kept or counted; only the outermost such list is
    // added, as one Arg when it closes.
    if (deep > 0) return true;
    if (++count > limits.max_args) return false;
    stack.back().items.push_back(std::move(a));
    return true;
  };
  while (i < n) {
    char c = text[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      size_t j = i;
      if (c == '\r') {
        if (j + 1 >= n || text[j + 1] != '\n') return err("unexpected CR");
        ++j;
      }
      // The line end must be the last byte: a CR needs an LF after it, and anything after the LF
      // is refused.
      if (j + 1 != n) return err("data after the line end");
      if (stack.size() != 1 || deep > 0) return err("unterminated list");
      return std::move(stack.front().items);
    }
    if (c == '(') {
      // stack.size() is one more than the lists open, so with the default 64 the 65th nested list
      // is the first too deep.
      if (deep > 0 || stack.size() > limits.max_depth) {
        if (!limits.keep_deep_lists) return err("lists nested too deeply");
        if (deep++ == 0) deep_start = i;
        ++i;
        continue;
      }
      stack.push_back(Open{{}, i});
      ++i;
      continue;
    }
    if (c == ')' && deep > 0) {
      ++i;
      if (--deep > 0) continue;
      Arg a;
      a.kind = Arg::Kind::List;
      a.text = text.substr(deep_start, i - deep_start);
      if (!add(std::move(a))) return err("too many arguments");
      continue;
    }
    if (c == ')') {
      if (stack.size() == 1) return err("unexpected ')'");
      // A list is added to its parent only when it closes, with its text from '(' through ')'; its
      // items were counted as they were read.
      Open top = std::move(stack.back());
      stack.pop_back();
      Arg a;
      a.kind = Arg::Kind::List;
      a.text = text.substr(top.start, i + 1 - top.start);
      a.items = std::move(top.items);
      if (!add(std::move(a))) return err("too many arguments");
      ++i;
      continue;
    }
    if (c == '"') {
      size_t j = i + 1;
      bool escaped = false;
      // A backslash skips the next byte, so \" does not end the string; a CR or LF inside is an
      // error because a quoted string cannot span lines.
      while (j < n && text[j] != '"') {
        if (text[j] == '\r' || text[j] == '\n') return err("unterminated quoted string");
        if (text[j] == '\\') {
          escaped = true;
          ++j;
          if (j >= n || text[j] == '\r' || text[j] == '\n')
            return err("unterminated quoted string");
        }
        ++j;
      }
      if (j >= n) return err("unterminated quoted string");
      Arg a;
      a.kind = Arg::Kind::Quoted;
      a.text = text.substr(i + 1, j - i - 1);
      a.escaped = escaped;
      if (!add(std::move(a))) return err("too many arguments");
      i = j + 1;
      continue;
    }
    // A literal is "{n}" or "{n+}", an optional CR, an LF, then exactly n bytes: "{3}\r\nabc"
    // gives abc, and parsing resumes after c.
    if (c == '{') {
      size_t j = i + 1;
      uint64_t size = 0;
      size_t digits = 0;
      while (j < n && ascii::is_digit(text[j])) {
        if (++digits > 19) return err("literal size too large");
        size = size * 10 + static_cast<uint64_t>(text[j] - '0');
        ++j;
      }
      if (digits == 0) return err("malformed literal");
      if (j < n && text[j] == '+') ++j;
      if (j >= n || text[j] != '}') return err("malformed literal");
      ++j;
      if (j < n && text[j] == '\r') ++j;
      if (j >= n || text[j] != '\n') return err("malformed literal");
      ++j;
      if (size > limits.max_literal || size > n - j) return err("literal longer than the data");
      Arg a;
      a.kind = Arg::Kind::Literal;
      a.text = text.substr(j, static_cast<size_t>(size));
      if (!add(std::move(a))) return err("too many arguments");
      i = j + static_cast<size_t>(size);
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return err("invalid character");
    // An atom; a bracketed part may hold blanks and parentheses: BODY[HEADER.FIELDS (A B)]<0>.
    size_t j = i;
    int brackets = 0;
    while (j < n) {
      char d = text[j];
      if (d == '\r' || d == '\n') break;
      if (static_cast<unsigned char>(d) < 0x20 || d == 0x7f) return err("invalid character");
      // Outside brackets an atom stops at a blank or a byte that starts another argument; a ']'
      // with no '[' open is an ordinary byte.
      if (brackets == 0 && (d == ' ' || d == '(' || d == ')' || d == '"' || d == '{')) break;
      if (d == '[') {
        if (++brackets > static_cast<int>(limits.max_depth))
          return err("brackets nested too deeply");
      } else if (d == ']' && brackets > 0) {
        --brackets;
      }
      ++j;
    }
    if (brackets != 0) return err("unterminated '['");
    Arg a;
    std::string_view atom = text.substr(i, j - i);
    a.kind = ascii::iequals(atom, "NIL") ? Arg::Kind::Nil : Arg::Kind::Atom;
    a.text = atom;
    if (!add(std::move(a))) return err("too many arguments");
    i = j;
  }
  return err("missing line end");
}

bool is_safe_text(std::string_view value) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::string quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    // Only backslash and double quote are escaped: a"b becomes "a\"b".
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace qo::imap
