// JsonWriter: the one writer of every JSON text the program produces, in two forms.
//
// Compact (replies, event payloads): no whitespace at all.
// Pretty (the state files): two-space indent per level, every member and element on a line of its
// own, ": " after each key, "{}" and "[]" for empty containers, no newline at the end.
//
// Records write their keys in declared order by calling key()/value in that order; free-form
// values (nlohmann::json) are written with object keys in ascending byte order. The text is built
// in one growable buffer (128 bytes to start) and handed out whole.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qo {

enum class JsonStyle { Compact, Pretty };

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::Compact);

  JsonStyle style() const { return style_; }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();

  // The key of the next member of the open object.
  JsonWriter& key(std::string_view k);

  JsonWriter& null();
  JsonWriter& boolean(bool b);
  JsonWriter& string(std::string_view s);
  JsonWriter& unsigned_int(uint64_t n);
  JsonWriter& signed_int(int64_t n);
  // Shortest text that reads back as the same double; a whole number keeps ".0"; a value that is
  // not finite is written as null.
  JsonWriter& number(double d);
  JsonWriter& optional_string(const std::optional<std::string>& s);
  JsonWriter& optional_u32(const std::optional<uint32_t>& n);
  // A free-form value: object members in ascending byte order of their keys.
  JsonWriter& value(const nlohmann::json& v);
  JsonWriter& string_list(const std::vector<std::string>& list);

  // A string value written in parts (a long text a stretch at a time): begin_string, then
  // string_part for each part (escaped as `string` escapes; a part should end at the end of a
  // character, as a UTF-8 sequence cut between two parts becomes U+FFFD), then end_string.
  JsonWriter& begin_string();
  JsonWriter& string_part(std::string_view s);
  JsonWriter& end_string();

  // Hands out the text written so far and goes on writing into an empty one, so that a long
  // document is written out in parts.
  std::string take_written();

  // Nesting level of the next value (0 at the top).
  size_t depth() const { return open_.size(); }

  const std::string& text() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  struct Open {
    bool object;
    size_t count;
  };
  void before_value();
  void newline_indent(size_t level);
  void close(char bracket);

  JsonStyle style_;
  std::string out_;
  std::vector<Open> open_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string: \" \\ \b \t \n \f \r, other characters below 32 as \u00xx (lower
// case hex); everything else (the slash, 127, non-ASCII UTF-8) unchanged. Bytes that are not
// UTF-8 become U+FFFD (utf8::repaired), so every text the writer makes is valid UTF-8.
void append_json_string(std::string& out, std::string_view s);

// Shortest round-trip text of a finite double, as JsonWriter::number writes it.
std::string format_json_double(double d);

// A free-form value as one JSON text of the given form.
std::string json_to_text(const nlohmann::json& v, JsonStyle style = JsonStyle::Compact);

}  // namespace qo
