// The JSON writer: compact and pretty forms, strings, numbers and free-form values.
#include "records/json_writer.h"

#include <charconv>
#include <cmath>

#include "records/utf8.h"

namespace qo {

namespace {
// Bytes reserved up front, so short documents are written without regrowing.
constexpr size_t kInitialBuffer = 128;
// Pretty output indents by this much per open container.
constexpr std::string_view kIndentUnit = "  ";
}  // namespace

namespace {

// `s` escaped as in a JSON string, without the quotes.
void append_json_characters(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // plain_from is the start of the run not yet copied; characters that need no escape are appended
  // in one piece when the run ends.
  size_t plain_from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes at 0x80 and above are checked as UTF-8: a valid sequence stays in the run, and the
    // loop skips its continuation bytes.
    if (c >= 0x80) {
      // A JSON text is UTF-8: bytes that are not (a server's Latin-1 name) become U+FFFD.
      const utf8::Sequence seq = utf8::sequence_at(s, i);
      if (seq.valid) {
        i += seq.length - 1;
        continue;
      }
      // An invalid sequence: the run before it is flushed, U+FFFD is written, and the run restarts
      // after the bytes the decoder consumed.
      out.append(s.data() + plain_from, i - plain_from);
      out += utf8::kReplacement;
      i += seq.length - 1;
      plain_from = i + 1;
      continue;
    }
    // Printable ASCII other than quote and backslash needs no escape and stays in the run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  // The final run is flushed.
  out.append(s.data() + plain_from, s.size() - plain_from);
}

}  // namespace

// The quotes are always added around the escaped body. Example of the reserve: an 80-byte text
// with little room left gets room for 80 + 10 + 2 more bytes.
void append_json_string(std::string& out, std::string_view s) {
  // Room for the text and some escapes at once, so that a long text is not copied as it grows.
  if (out.capacity() - out.size() < s.size() + 2)
    out.reserve(out.size() + s.size() + s.size() / 8 + 2);
  out.push_back('"');
  append_json_characters(out, s);
  out.push_back('"');
}

std::string format_json_double(double d) {
  // JSON has no NaN or infinities, so those are written as null.
  if (!std::isfinite(d)) return "null";
  char buf[64];
  // to_chars without a format gives the shortest text that reads back to the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string text(buf, end);
  const size_t e = text.find('e');
  // Example: 3.0 prints as "3" and is written "3.0"; 0.5 is kept as it is.
  if (e == std::string::npos) {
    // A whole number keeps a fraction so that it reads back as a floating-point number.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // The exponent without "+" and leading zeros: "1e+09" is written "1e9".
  size_t digits = e + 1;
  if (text[digits] == '+') {
    text.erase(digits, 1);
  } else if (text[digits] == '-') {
    ++digits;
  }
  while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
  return text;
}

JsonWriter::JsonWriter(JsonStyle style) : style_(style) { out_.reserve(kInitialBuffer); }

void JsonWriter::newline_indent(size_t level) {
  out_.push_back('\n');
  for (size_t i = 0; i < level; ++i) out_ += kIndentUnit;
}

// Separators before a value: none at the root, none in an object, where key() wrote them, and in
// an array a comma before every element but the first, then in pretty style a newline indented one
// level per open container.
void JsonWriter::before_value() {
  if (open_.empty()) return;
  Open& top = open_.back();
  if (top.object) {
    after_key_ = false;  // the key already placed the separator and the indent
    return;
  }
  if (top.count > 0) out_.push_back(',');
  if (style_ == JsonStyle::Pretty) newline_indent(open_.size());
  ++top.count;
}

// An empty container closes on the same line, as {} or []; otherwise the closing bracket goes on
// its own line at the parent's indent. With nothing open it does nothing.
void JsonWriter::close(char bracket) {
  if (open_.empty()) return;
  const bool had_members = open_.back().count > 0;
  open_.pop_back();
  if (had_members && style_ == JsonStyle::Pretty) newline_indent(open_.size());
  out_.push_back(bracket);
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  // Ignored unless an object is open; in an object the key, not the value, counts the member and
  // writes the comma.
  if (open_.empty() || !open_.back().object) return *this;
  Open& top = open_.back();
  if (top.count > 0) out_.push_back(',');
  if (style_ == JsonStyle::Pretty) newline_indent(open_.size());
  ++top.count;
  append_json_string(out_, k);
  out_ += style_ == JsonStyle::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}

// A string written in pieces: begin_string opens it as a value, each string_part escapes like
// string(), and end_string closes the quote.
JsonWriter& JsonWriter::begin_string() {
  before_value();
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::string_part(std::string_view s) {
  append_json_characters(out_, s);
  return *this;
}

JsonWriter& JsonWriter::end_string() {
  out_.push_back('"');
  return *this;
}

// Hands over the text written so far and leaves an empty buffer; open containers stay on the
// stack.
std::string JsonWriter::take_written() {
  std::string written = std::move(out_);
  out_.clear();
  return written;
}

JsonWriter& JsonWriter::unsigned_int(uint64_t n) {
  before_value();
  // 24 bytes hold the longest 64-bit values: 20 digits, or 19 digits and a sign.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::signed_int(int64_t n) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::number(double d) {
  before_value();
  out_ += format_json_double(d);
  return *this;
}

JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& s) {
  return s ? string(*s) : null();
}

JsonWriter& JsonWriter::optional_u32(const std::optional<uint32_t>& n) {
  return n ? unsigned_int(*n) : null();
}

JsonWriter& JsonWriter::string_list(const std::vector<std::string>& list) {
  begin_array();
  for (const auto& s : list) string(s);
  return end_array();
}

JsonWriter& JsonWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  // Value kinds with no JSON text form become null.
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      return null();
    case T::boolean:
      return boolean(v.get<bool>());
    case T::number_integer:
      return signed_int(v.get<int64_t>());
    case T::number_unsigned:
      return unsigned_int(v.get<uint64_t>());
    case T::number_float:
      return number(v.get<double>());
    case T::string:
      return string(v.get_ref<const std::string&>());
    case T::array:
      begin_array();
      // Recurses once per level of nesting in v.
      for (const auto& e : v) value(e);
      return end_array();
    case T::object:
      // nlohmann's object is an ordered map with std::less: ascending byte order of the keys.
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      return end_object();
  }
  return null();
}

std::string json_to_text(const nlohmann::json& v, JsonStyle style) {
  // Writes one value in the given style and returns its text.
  JsonWriter w(style);
  w.value(v);
  return std::move(w).take();
}

}  // namespace qo
