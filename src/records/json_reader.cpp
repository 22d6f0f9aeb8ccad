// The record reader rules: the document tree (from JSON text through nlohmann's SAX parser, or
// from a parsed value), the primitive readers and the record and map readers.
#include "records/json_reader.h"

#include <fmt/format.h>

#include <iterator>

#include "records/json_writer.h"
#include "records/percent_escapes.h"

namespace qo {

namespace {

// Local name for the shared nesting limit; the tree builder, convert() and json_too_deep_at() all
// count the outermost container as level one, so 127 nested brackets pass and the 128th fails.
constexpr size_t kMaxDepth = kJsonMaxDepth;
// Failure words shared by the tree builder, from_value and parse_json_value, so every reader
// reports the same text.
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kEndOfInput = "unexpected end of input";

// The four whitespace characters JSON allows between tokens; check_trailing accepts only these
// after the root.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `message` with where `offset` lies in `text`: "{message} at line L column C".
Error fail_at(std::string_view text, std::string_view message, size_t offset) {
  // An offset past the end is clamped, so the scan stays inside the text; end of input is reported
  // at text.size() itself.
  if (offset > text.size()) offset = text.size();
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return err(fmt::format("{} at line {} column {}", message, line, offset - line_start + 1));
}

// Our words for a syntax error the parser met at `offset`. The parser's own message is not used:
// it quotes the bytes it read last, and those may be a secret.
std::string_view syntax_error(std::string_view text, size_t offset) {
  // A failure past the last character means the text ran out before the value ended, so it reads
  // as end of input.
  return offset >= text.size() ? kEndOfInput : std::string_view("invalid JSON");
}

// An iterator over the text that records how far the parser has read.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // p is this iterator's position; reached points to one high-water mark shared by every copy the
  // parser makes, the end iterator included.
  const char* p = nullptr;
  const char** reached = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    // Only forward moves raise the mark, so a copy lagging behind cannot pull it back; the mark
    // points one past the furthest character read.
    if (p > *reached) *reached = p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Equality looks only at the position, so the parser's comparison with the end iterator ignores
  // the shared mark.
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

}  // namespace

// A scalar is complete once placed, a container only once its closing bracket was read, and a
// Missing node never.
bool JsonNode::complete() const {
  if (kind == Kind::Missing) return false;
  if (kind == Kind::Array || kind == Kind::Object) return closed;
  return true;
}

// Builds the document tree from SAX events. A failure stops the parse; the tree keeps what was
// read before it.
class JsonTreeBuilder {
 public:
  using json = nlohmann::json;

  // begin and reached are the text start and the counting iterator's high-water mark; every offset
  // stored in the tree is computed from them.
  JsonTreeBuilder(JsonDocument& doc, const char* begin, const char** reached)
      : doc_(doc), begin_(begin), reached_(reached) {}

  // Literals end exactly at their last letter, so the node's end is the last character read.
  bool null() { return place(JsonNode::Kind::Null, true); }
  bool boolean(bool b) {
    JsonNode& n = slot(true);
    n.kind = JsonNode::Kind::Bool;
    n.b = b;
    return true;
  }
  // Non-negative integers become Uint whichever callback the parser chose, so readers see a single
  // kind for them; only negative ones are Int.
  bool number_integer(json::number_integer_t v) {
    JsonNode& n = slot(false);
    if (v >= 0) {
      n.kind = JsonNode::Kind::Uint;
      n.u = static_cast<uint64_t>(v);
    } else {
      n.kind = JsonNode::Kind::Int;
      n.i = v;
    }
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonNode& n = slot(false);
    n.kind = JsonNode::Kind::Uint;
    n.u = v;
    return true;
  }
  // The number's source text is ignored; the node keeps only the double.
  bool number_float(json::number_float_t v, const json::string_t&) {
    JsonNode& n = slot(false);
    n.kind = JsonNode::Kind::Float;
    n.f = v;
    return true;
  }
  // The parser's buffer is moved into the node rather than copied.
  bool string(json::string_t& s) {
    JsonNode& n = slot(true);
    n.kind = JsonNode::Kind::String;
    n.s = std::move(s);
    return true;
  }
  // JSON text carries no binary values; one placed here is stored as null.
  bool binary(json::binary_t&) { return place(JsonNode::Kind::Null, true); }

  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The key is added with a Missing value and key_end at its closing quote; the next value event
  // fills that member through slot(). If the parse stops first, the value stays Missing, which
  // read_record and read_map report as the stop.
  bool key(json::string_t& k) {
    JsonNode* top = stack_.back();
    top->members.push_back(JsonMember{std::move(k), last_offset(), JsonNode{}});
    return true;
  }

  // position counts the characters read, so the failing character sits at position - 1 (0 when
  // nothing was read). Returning false ends the parse; the tree keeps what was placed so far.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    const size_t offset = position > 0 ? position - 1 : 0;
    stop(std::string(syntax_error(doc_.text_, offset)), offset);
    return false;
  }

 private:
  // The offset of the furthest character read: the mark minus one, or 0 before anything is read.
  // Example: after reading "[1," the mark is 3 and the offset 2.
  size_t last_offset() const {
    size_t read = static_cast<size_t>(*reached_ - begin_);
    return read > 0 ? read - 1 : 0;
  }

  // The first recorded failure wins; later messages never replace it.
  void stop(std::string message, size_t offset) {
    if (!doc_.stop_message_.empty()) return;
    doc_.stop_message_ = std::move(message);
    doc_.stop_offset_ = offset;
  }

  // The node the next value fills. `exact`: the parser has read exactly through the value's last
  // character; numbers read one character past it (every JSON number ends with a digit).
  JsonNode& slot(bool exact) {
    // For numbers the parser has already read the character after them. Example: in "[12]" the ']'
    // at 3 was read, not a digit, so end moves back to 2. In the text "12" nothing follows, the
    // last read is the '2' at 1, and end stays.
    size_t end = last_offset();
    if (!exact && end > 0) {
      const char c = begin_[end];
      if (c < '0' || c > '9') --end;
    }
    JsonNode* n;
    // The destination: the root when no container is open, a new item of the innermost open array,
    // or the value of the member key() just added to the innermost open object. Only the top
    // container grows, so the pointers held deeper in stack_ stay valid.
    if (stack_.empty()) {
      n = &doc_.root_;
    } else if (stack_.back()->kind == JsonNode::Kind::Array) {
      n = &stack_.back()->items.emplace_back();
    } else {
      n = &stack_.back()->members.back().value;
    }
    n->end = end;
    return *n;
  }

  // Sets only the kind, for values with no payload.
  bool place(JsonNode::Kind kind, bool exact) {
    slot(exact).kind = kind;
    return true;
  }

  bool open(JsonNode::Kind kind) {
    // The depth is checked before slot(), so the over-deep container gets no node: no item is
    // added, or a member's value or the root stays Missing. Returning false ends the parse.
    if (stack_.size() + 1 > kMaxDepth) {
      stop(std::string(kRecursionLimit), last_offset());
      return false;
    }
    JsonNode& n = slot(true);
    n.kind = kind;
    // slot(true) put end at the opening bracket just read; begin keeps it for errors about the
    // container's kind.
    n.begin = n.end;
    stack_.push_back(&n);
    return true;
  }

  bool close() {
    // Marks the container complete and moves its end to the closing bracket just read, then
    // returns to the parent.
    JsonNode* n = stack_.back();
    n->closed = true;
    n->end = last_offset();
    stack_.pop_back();
    return true;
  }

  JsonDocument& doc_;
  const char* begin_;
  const char** reached_;
  // The open containers, innermost last; each points into the tree owned by doc_.
  std::vector<JsonNode*> stack_;
};

JsonDocument JsonDocument::parse(std::string_view text) {
  JsonDocument doc;
  doc.is_text_ = true;
  // The document owns a copy of the text; every offset in the tree, and fail(), refer to it.
  doc.text_ = std::string(text);
  const char* begin = doc.text_.data();
  const char* reached = begin;
  // Both iterators share one mark, so how far the parser read is known whichever copy advanced it.
  CountingIterator first{begin, &reached};
  CountingIterator last{begin + doc.text_.size(), &reached};
  JsonTreeBuilder builder(doc, begin, &reached);
  // strict=false: the parser stops after the root instead of rejecting what follows it;
  // check_trailing reports trailing text when a reader asks for it.
  nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  // A root left incomplete with nothing recorded is reported as end of input at the text's end.
  if (!doc.root_.complete() && doc.stop_message_.empty()) {
    doc.stop_message_ = std::string(kEndOfInput);
    doc.stop_offset_ = doc.text_.size();
  }
  return doc;
}

namespace {

// Returns whether the value was converted whole; a container holding a part too deep to convert
// stays open, so that readers reaching it fail.
bool convert(const nlohmann::json& v, JsonNode& n, size_t depth, bool& too_deep) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean:
      n.kind = JsonNode::Kind::Bool;
      n.b = v.get<bool>();
      return true;
    // Same split as the tree builder: non-negative integers as Uint, negative ones as Int.
    case T::number_integer: {
      const int64_t i = v.get<int64_t>();
      if (i >= 0) {
        n.kind = JsonNode::Kind::Uint;
        n.u = static_cast<uint64_t>(i);
      } else {
        n.kind = JsonNode::Kind::Int;
        n.i = i;
      }
      return true;
    }
    case T::number_unsigned:
      n.kind = JsonNode::Kind::Uint;
      n.u = v.get<uint64_t>();
      return true;
    case T::number_float:
      n.kind = JsonNode::Kind::Float;
      n.f = v.get<double>();
      return true;
    case T::string:
      n.kind = JsonNode::Kind::String;
      n.s = v.get<std::string>();
      return true;
    case T::array:
    case T::object: {
      // Levels are counted as in open(): the outermost container is level 1. Returning false here
      // keeps every container above the over-deep one unclosed.
      if (depth + 1 > kMaxDepth) {
        too_deep = true;  // left Missing: a reader that reaches it fails
        return false;
      }
      bool whole = true;
      if (v.is_array()) {
        n.kind = JsonNode::Kind::Array;
        n.items.reserve(v.size());
        for (const auto& e : v) {
          // convert() runs before && whole, so every element is still converted after an earlier
          // one failed.
          whole = convert(e, n.items.emplace_back(), depth + 1, too_deep) && whole;
        }
      } else {
        n.kind = JsonNode::Kind::Object;
        n.members.reserve(v.size());
        // items() gives the members in the object's own key order, which from_value documents as
        // ascending.
        for (const auto& [k, e] : v.items()) {
          JsonMember& m = n.members.emplace_back();
          m.key = k;
          whole = convert(e, m.value, depth + 1, too_deep) && whole;
        }
      }
      // closed is set only when every descendant converted, so a part too deep leaves all its
      // ancestors open and complete() fails on any of them.
      n.closed = whole;
      return whole;
    }
    // null, and value types that JSON text does not have, become Null.
    default:
      n.kind = JsonNode::Kind::Null;
      return true;
  }
}

}  // namespace

JsonDocument JsonDocument::from_value(const nlohmann::json& value) {
  JsonDocument doc;
  bool too_deep = false;
  // No offsets are set: a value document has no text, and fail() drops them.
  convert(value, doc.root_, 0, too_deep);
  // Only the message is kept; stopped() uses it when a reader reaches the Missing node or an
  // unclosed container.
  if (too_deep) doc.stop_message_ = std::string(kRecursionLimit);
  return doc;
}

Error JsonDocument::fail(std::string message, size_t offset) const {
  // Value documents have no text to locate the failure in, so the message stands alone.
  if (!is_text_) return err(std::move(message));
  return fail_at(text_, message, offset);
}

Error JsonDocument::stopped() const {
  // With no recorded stop, the end-of-input wording is used.
  return fail(stop_message_.empty() ? std::string(kEndOfInput) : stop_message_, stop_offset_);
}

Status JsonDocument::check_trailing() const {
  if (!is_text_) return {};
  for (size_t i = root_.end + 1; i < text_.size(); ++i) {
    if (!is_json_space(text_[i])) return fail("trailing characters", i);
  }
  return {};
}

std::optional<size_t> json_too_deep_at(std::string_view text) {
  // One pass tracking bracket depth outside strings; closers at depth 0 are ignored. Example: 128
  // '[' in a row return 127, the offset of the 128th.
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

namespace {

// The UTF-16 unit of the \u escape at `at` (its backslash), or nothing when `at` holds none.
std::optional<unsigned> escaped_unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (char c : text.substr(at + 2, 4)) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

bool is_high_surrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Services whose texts are UTF-16 send a surrogate that is not half of a pair as its \u escape (a
// subject cut in the middle of a pair, say), which the parser refuses, failing the whole reply.
// Each such escape becomes that of U+FFFD, as browsers read it: the same six bytes, so offsets in
// error texts stay those of the text received. Nothing when the text holds none.
std::optional<std::string> lone_surrogates_replaced(std::string_view text) {
  // The copy is made only at the first replacement, so a text without lone surrogates is not
  // copied.
  std::optional<std::string> out;
  for (size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    const auto unit = escaped_unit(text, i);
    if (!unit) {
      i += 2;  // another escape; an escaped backslash is not the start of one
      continue;
    }
    // A high surrogate followed by a low one is a proper pair: both escapes, 12 bytes, are kept.
    if (is_high_surrogate(*unit)) {
      const auto next = escaped_unit(text, i + 6);
      if (next && is_low_surrogate(*next)) {
        i += 12;
        continue;
      }
    } else if (!is_low_surrogate(*unit)) {
      i += 6;
      continue;
    }
    // Reached only for a lone high or low surrogate. Replacing six bytes with six keeps every
    // later index the same in the original and the copy.
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\uFFFD");
    i += 6;
  }
  return out;
}

}  // namespace

Result<nlohmann::json> parse_json_value(std::string_view text) {
  // Depth is checked first, on the original text, so nothing nested beyond the limit is handed to
  // the parser.
  if (auto at = json_too_deep_at(text)) return fail_at(text, kRecursionLimit, *at);
  const std::optional<std::string> repaired = lone_surrogates_replaced(text);
  try {
    // The parser reads the whole text here, so trailing text is a parse error too.
    return nlohmann::json::parse(repaired ? std::string_view(*repaired) : text);
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte counts the characters read, so the failing one is at e.byte - 1; offsets match the
    // original text because replacements keep its length.
    const size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    return fail_at(text, syntax_error(text, offset), offset);
  } catch (const nlohmann::json::exception&) {
    // A number beyond a double's range: the parser does not say where.
    return fail_at(text, "invalid JSON", 0);
  }
}

namespace json_read {

namespace {
using Kind = JsonNode::Kind;
}

std::string found(const JsonNode& n) {
  // Missing falls out of the switch and reads as "nothing".
  switch (n.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", n.b ? "true" : "false");
    case Kind::Uint:
      return fmt::format("integer `{}`", n.u);
    case Kind::Int:
      return fmt::format("integer `{}`", n.i);
    case Kind::Float:
      return fmt::format("floating point `{}`", format_json_double(n.f));
    case Kind::String:
      return fmt::format("string \"{}\"", n.s);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
    case Kind::Missing:
      break;
  }
  return "nothing";
}

Error invalid_type(const JsonNode& n, const JsonDocument& doc, std::string_view expected) {
  // A Missing node is where the parse stopped; reporting that stop keeps the first failure in the
  // text.
  if (n.kind == Kind::Missing) return doc.stopped();
  // Containers are located at their opening bracket, scalars at their last character. Example:
  // reading "a" of {"a": [1]} as a string fails at the '[' at 6, column 7.
  const size_t at = (n.kind == Kind::Array || n.kind == Kind::Object) ? n.begin : n.end;
  return doc.fail(fmt::format("invalid type: {}, expected {}", found(n), expected), at);
}

Result<std::string> text(const JsonNode& n, const JsonDocument& doc) {
  if (n.kind != Kind::String) return invalid_type(n, doc, "a string");
  return n.s;
}

Result<std::optional<std::string>> optional_text(const JsonNode& n, const JsonDocument& doc) {
  if (n.kind == Kind::Null) return std::optional<std::string>();
  if (n.kind != Kind::String) return invalid_type(n, doc, "a string");
  return std::optional<std::string>(n.s);
}

Result<bool> flag(const JsonNode& n, const JsonDocument& doc) {
  if (n.kind != Kind::Bool) return invalid_type(n, doc, "a boolean");
  return n.b;
}

Result<uint64_t> unsigned_int(const JsonNode& n, const JsonDocument& doc, uint64_t max,
                              std::string_view kind) {
  // Too large and negative integers are invalid values, not invalid types. Example: -1 as u32
  // gives "invalid value: integer `-1`, expected u32", while 1.0 is a Float and fails as a type.
  if (n.kind == Kind::Uint) {
    if (n.u > max) {
      return doc.fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, kind), n.end);
    }
    return n.u;
  }
  if (n.kind == Kind::Int) {
    return doc.fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, kind), n.end);
  }
  return invalid_type(n, doc, kind);
}

Result<uint32_t> u32(const JsonNode& n, const JsonDocument& doc) {
  auto r = unsigned_int(n, doc, UINT32_MAX, "u32");
  if (!r) return std::move(r).take_error();
  // The check against UINT32_MAX ensures the cast keeps the value.
  return static_cast<uint32_t>(*r);
}

Result<std::optional<uint32_t>> optional_u32(const JsonNode& n, const JsonDocument& doc) {
  // null reads as absent; anything else goes through the u32 rules.
  if (n.kind == Kind::Null) return std::optional<uint32_t>();
  auto r = u32(n, doc);
  if (!r) return std::move(r).take_error();
  return std::optional<uint32_t>(*r);
}

Result<uint64_t> u64(const JsonNode& n, const JsonDocument& doc) {
  return unsigned_int(n, doc, UINT64_MAX, "u64");
}

Result<std::vector<std::string>> text_list(const JsonNode& n, const JsonDocument& doc) {
  if (n.kind != Kind::Array) return invalid_type(n, doc, "a sequence");
  std::vector<std::string> out;
  out.reserve(n.items.size());
  // Elements are read first, so a wrong element is reported before an unclosed array.
  for (const auto& item : n.items) {
    auto s = text(item, doc);
    if (!s) return std::move(s).take_error();
    out.push_back(std::move(*s));
  }
  // An array cut short by the stop fails here, even if every element read so far was a string.
  if (!n.closed) return doc.stopped();
  return out;
}

namespace {
nlohmann::json to_json(const JsonNode& n) {
  // Missing and Null both fall to the default and become null; an object built from repeated keys
  // keeps the last one.
  switch (n.kind) {
    case Kind::Bool:
      return n.b;
    case Kind::Uint:
      return n.u;
    case Kind::Int:
      return n.i;
    case Kind::Float:
      return n.f;
    case Kind::String:
      return n.s;
    case Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : n.items) a.push_back(to_json(e));
      return a;
    }
    case Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& m : n.members) o[m.key] = to_json(m.value);  // the later value wins
      return o;
    }
    default:
      return nullptr;
  }
}
}  // namespace

Result<nlohmann::json> free_value(const JsonNode& n, const JsonDocument& doc) {
  // complete() checks only this node, but a closed container's children were all complete when it
  // closed, and from_value leaves every ancestor of a too-deep part open.
  if (!n.complete()) return doc.stopped();
  return to_json(n);
}

Result<std::optional<nlohmann::json>> optional_free_value(const JsonNode& n,
                                                          const JsonDocument& doc) {
  if (!n.complete()) return doc.stopped();
  if (n.kind == Kind::Null) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(to_json(n));
}

Status skip(const JsonNode& n, const JsonDocument& doc) {
  // Unknown members still have to have been read whole, so a stop inside them is reported rather
  // than ignored.
  if (!n.complete()) return doc.stopped();
  return {};
}

}  // namespace json_read

Status read_record(const JsonNode& n, const JsonDocument& doc, std::string_view name,
                   const std::vector<RecordField>& fields,
                   const std::function<std::optional<size_t>(std::string_view)>& field_key,
                   const std::function<Status(size_t, const JsonNode&)>& read_field) {
  using Kind = JsonNode::Kind;
  // Object form: field_key must give an index below fields.size(), since seen is indexed with it.
  if (n.kind == Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& m : n.members) {
      const std::optional<size_t> index = field_key(m.key);
      if (!index) {
        if (auto s = json_read::skip(m.value, doc); !s) return s;
        continue;
      }
      // A repeated field fails at the end of its second key, even though the first occurrence was
      // already read.
      if (seen[*index]) return doc.fail(fmt::format("duplicate field `{}`", m.key), m.key_end);
      seen[*index] = true;
      // A key read without its value: the parse stopped right after it.
      if (m.value.kind == Kind::Missing) return doc.stopped();
      if (auto s = read_field(*index, m.value); !s) return s;
    }
    // Checked before required fields, so a truncated object reports the stop rather than a missing
    // field.
    if (!n.closed) return doc.stopped();
    // Fields are checked in declared order, and the first missing one fails at the closing brace.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return doc.fail(fmt::format("missing field `{}`", fields[i].key), n.end);
      }
    }
    return {};
  }
  if (n.kind == Kind::Array) {
    // Array form: values map to fields by position; extra values are not read.
    const size_t count = std::min(n.items.size(), fields.size());
    for (size_t i = 0; i < count; ++i) {
      if (auto s = read_field(i, n.items[i]); !s) return s;
    }
    if (!n.closed) return doc.stopped();
    // Example: three values for a record of two fields fail with "invalid length 3, expected
    // struct X with 2 elements" at the closing bracket.
    if (n.items.size() != fields.size()) {
      return doc.fail(
          fmt::format("invalid length {}, expected struct {} with {} element{}", n.items.size(),
                      name, fields.size(), fields.size() == 1 ? "" : "s"),
          n.end);
    }
    return {};
  }
  return json_read::invalid_type(n, doc, fmt::format("struct {}", name));
}

Status read_map(const JsonNode& n, const JsonDocument& doc,
                const std::function<Status(const std::string&, const JsonNode&)>& read_entry) {
  if (n.kind != JsonNode::Kind::Object) return json_read::invalid_type(n, doc, "a map");
  // Each member goes to read_entry in text order, repeated keys included; a member whose value was
  // never read reports the stop.
  for (const auto& m : n.members) {
    if (m.value.kind == JsonNode::Kind::Missing) return doc.stopped();
    if (auto s = read_entry(m.key, m.value); !s) return s;
  }
  // An object cut short fails only after every member read before the stop was passed on.
  if (!n.closed) return doc.stopped();
  return {};
}

}  // namespace qo
