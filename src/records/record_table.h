// A record's fields as one table: each field's key, whether a record must have it, and the member
// it is read into and written from. The one table drives the key lookup, the reader (read_record's
// rules, object or array form) and the writer, so a field is named in one place.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/json_reader.h"
#include "records/json_writer.h"
#include "records/result.h"

namespace qo {

// A member of each kind read from a value (the json_read reader of that kind) and written as one.
// A record held as a field of another declares its own pair beside it (FilterSettings does).
Status read_field_value(bool& out, const JsonNode& n, const JsonDocument& doc);
Status read_field_value(uint64_t& out, const JsonNode& n, const JsonDocument& doc);
Status read_field_value(std::string& out, const JsonNode& n, const JsonDocument& doc);
Status read_field_value(std::optional<std::string>& out, const JsonNode& n,
                        const JsonDocument& doc);
Status read_field_value(std::vector<std::string>& out, const JsonNode& n, const JsonDocument& doc);
// Any value, null kept.
Status read_field_value(nlohmann::json& out, const JsonNode& n, const JsonDocument& doc);
// Any value; null reads as absent.
Status read_field_value(std::optional<nlohmann::json>& out, const JsonNode& n,
                        const JsonDocument& doc);

void write_field_value(const bool& b, JsonWriter& w);
void write_field_value(const uint64_t& n, JsonWriter& w);
void write_field_value(const std::string& s, JsonWriter& w);
// An absent text as null.
void write_field_value(const std::optional<std::string>& s, JsonWriter& w);
void write_field_value(const std::vector<std::string>& list, JsonWriter& w);
void write_field_value(const nlohmann::json& v, JsonWriter& w);
// An absent value as null.
void write_field_value(const std::optional<nlohmann::json>& v, JsonWriter& w);

// The fields of `Record` whose members are of the kinds `Values`, in declared order.
template <class Record, class... Values>
class RecordTable {
 public:
  struct Field {
    std::string_view key;
    bool required;
    std::variant<Values Record::*...> member;
  };

  // `name` is the record's name in read failures ("FilterSettings").
  RecordTable(std::string_view name, std::initializer_list<Field> fields)
      : name_(name), fields_(fields) {
    for (const Field& f : fields_) keys_.push_back({f.key, f.required});
  }

  // The field's index (declared order) for an exact key; none for any other key.
  std::optional<size_t> index(std::string_view key) const {
    for (size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].key == key) return i;
    return std::nullopt;
  }

  // A record given as an object or as an array of all its values (see read_record).
  Result<Record> read(const JsonNode& n, const JsonDocument& doc) const {
    Record out;
    Status s = read_record(
        n, doc, name_, keys_, [this](std::string_view key) { return index(key); },
        [&](size_t i, const JsonNode& value) {
          return std::visit([&](auto member) { return read_field_value(out.*member, value, doc); },
                            fields_[i].member);
        });
    if (!s) return std::move(s).take_error();
    return out;
  }

  // Every field as a member of the open object, in declared order.
  void write_members(const Record& record, JsonWriter& w) const {
    for (const Field& f : fields_) {
      w.key(f.key);
      std::visit([&](auto member) { write_field_value(record.*member, w); }, f.member);
    }
  }

 private:
  std::string_view name_;
  std::vector<Field> fields_;
  std::vector<RecordField> keys_;
};

}  // namespace qo
