// The record reader rules, shared by value readers (command arguments: a parsed nlohmann::json)
// and text readers (state files: JSON text).
//
// A JsonDocument holds the value as a tree that keeps object members in their order, repeated
// keys included, and where each value ends in the text. Text is parsed by nlohmann's SAX parser
// under our own handler (127 levels at most). A syntax error does not fail the parse at once: the
// tree keeps what was read before it, and the record readers report the error when they reach
// the unread part, so the first failure in the text wins, as with a reader that streams.
//
// Failure wording (every reader, every record):
//   invalid type: {found}, expected {expected}
//   invalid value: integer `-1`, expected u32
//   invalid length {n}, expected struct X with N elements
//   missing field `key`            duplicate field `key`
//   trailing characters            recursion limit exceeded
//   invalid JSON                   unexpected end of input
// Text readers add " at line L column C". No text quotes the bytes of the document (a state file
// may hold a token).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/result.h"

namespace qo {

// The most levels of arrays and objects any JSON we read may nest (the outermost counts as one).
inline constexpr size_t kJsonMaxDepth = 127;

// The offset of the first '[' or '{' (outside strings) that opens level kJsonMaxDepth + 1, or
// nothing. A linear scan that checks nothing else: text that passes it can be parsed, copied,
// compared and written without any step recursing deeper than the limit.
std::optional<size_t> json_too_deep_at(std::string_view text);

// JSON text from outside (a provider's reply, a page's message) as one value, for code that wants
// nlohmann::json itself rather than a record reader; repeated keys keep the later value; a \u
// escape of a UTF-16 surrogate that is not half of a pair reads as U+FFFD. The depth is checked
// before anything is parsed. Errors, each with " at line L column C":
//   "recursion limit exceeded"   deeper than kJsonMaxDepth
//   "unexpected end of input"    the text ends before the value does
//   "invalid JSON"               any other syntax error, trailing text included
Result<nlohmann::json> parse_json_value(std::string_view text);

struct JsonMember;

struct JsonNode {
  enum class Kind : uint8_t { Missing, Null, Bool, Uint, Int, Float, String, Array, Object };
  Kind kind = Kind::Missing;  // Missing: the parse stopped before this value was read
  bool closed = false;        // containers: their closing bracket was read
  bool b = false;
  uint64_t u = 0;  // Uint: a non-negative integer
  int64_t i = 0;   // Int: a negative integer
  double f = 0;    // Float: a number with a fraction or exponent (or beyond 64 bits)
  std::string s;
  std::vector<JsonNode> items;      // Array
  std::vector<JsonMember> members;  // Object, in text order (value readers: ascending key order)
  size_t begin = 0;                 // containers: offset of the opening bracket in the text
  size_t end = 0;                   // offset of the value's last character in the text

  bool complete() const;
};

struct JsonMember {
  std::string key;
  size_t key_end = 0;
  JsonNode value;
};

class JsonDocument {
 public:
  // JSON text (never fails here; failures are reported as the readers reach them).
  static JsonDocument parse(std::string_view text);
  // An already parsed value: objects give their members in ascending key order. Values nested
  // deeper than the text readers' limit fail the same way when a reader reaches them.
  static JsonDocument from_value(const nlohmann::json& value);

  const JsonNode& root() const { return root_; }
  bool is_text() const { return is_text_; }

  // A failure found at `offset` of the text: " at line L column C" is added for text.
  Error fail(std::string message, size_t offset) const;
  // The parse failure that stopped the tree (syntax error or recursion limit).
  Error stopped() const;
  // After the root was read: only whitespace may follow it.
  Status check_trailing() const;

 private:
  friend class JsonTreeBuilder;
  JsonNode root_;
  std::string text_;
  bool is_text_ = false;
  std::string stop_message_;
  size_t stop_offset_ = 0;
};

// Primitive readers, in the words of the kinds. Each reports the first failure.
namespace json_read {

// "null", "boolean `true`", "integer `-5`", "floating point `1.5`", "string \"abc\"",
// "sequence", "map".
std::string found(const JsonNode& n);
Error invalid_type(const JsonNode& n, const JsonDocument& doc, std::string_view expected);

Result<std::string> text(const JsonNode& n, const JsonDocument& doc);
Result<std::optional<std::string>> optional_text(const JsonNode& n, const JsonDocument& doc);
Result<bool> flag(const JsonNode& n, const JsonDocument& doc);
// An unsigned integer up to `max`; `kind` names it in failures ("u16", "u32", "u64").
Result<uint64_t> unsigned_int(const JsonNode& n, const JsonDocument& doc, uint64_t max,
                              std::string_view kind);
Result<uint32_t> u32(const JsonNode& n, const JsonDocument& doc);
Result<std::optional<uint32_t>> optional_u32(const JsonNode& n, const JsonDocument& doc);
Result<uint64_t> u64(const JsonNode& n, const JsonDocument& doc);
Result<std::vector<std::string>> text_list(const JsonNode& n, const JsonDocument& doc);
// Any value, null included; repeated keys inside keep the later value.
Result<nlohmann::json> free_value(const JsonNode& n, const JsonDocument& doc);
// Any value; null reads as absent.
Result<std::optional<nlohmann::json>> optional_free_value(const JsonNode& n,
                                                          const JsonDocument& doc);
// A value that is skipped: it only has to be complete.
Status skip(const JsonNode& n, const JsonDocument& doc);

// Moves a read value into a record field, or passes the failure on.
template <class T, class R>
Status assign(T& field, R&& r) {
  if (!r) return std::move(r).take_error();
  field = std::move(*r);
  return {};
}

}  // namespace json_read

// One field of a record, in declared order.
struct RecordField {
  std::string_view key;
  bool required;
};

// Reads a record given as an object or as an array of all its values in declared order.
// `name` is the record's name ("FilterSettings"), `field_key` maps a key to its field index (none:
// skip the member), `read_field` reads field i from a value. Rules: repeated field keys fail,
// a wrong kind fails at once, missing required fields are reported after every present member was
// read (the first in declared order), arrays must hold exactly one value per field.
Status read_record(const JsonNode& n, const JsonDocument& doc, std::string_view name,
                   const std::vector<RecordField>& fields,
                   const std::function<std::optional<size_t>(std::string_view)>& field_key,
                   const std::function<Status(size_t, const JsonNode&)>& read_field);

// Reads a JSON object as a map: any key, a repeated key keeps the later value. `read_entry` is
// called for each member in order.
Status read_map(const JsonNode& n, const JsonDocument& doc,
                const std::function<Status(const std::string&, const JsonNode&)>& read_entry);

}  // namespace qo
