/*
 * Implements the read and write overloads that RecordTable picks through std::visit for each
 * member kind. Each reader passes the result of the matching json_read reader to json_read::assign
 * and returns its Status. Each writer calls the JsonWriter method for that kind.
 */
#include "records/record_table.h"

namespace qo {

Status read_field_value(bool& out, const JsonNode& n, const JsonDocument& doc) {
  return json_read::assign(out, json_read::flag(n, doc));
}

Status read_field_value(uint64_t& out, const JsonNode& n, const JsonDocument& doc) {
  return json_read::assign(out, json_read::u64(n, doc));
}

Status read_field_value(std::string& out, const JsonNode& n, const JsonDocument& doc) {
  return json_read::assign(out, json_read::text(n, doc));
}

Status read_field_value(std::optional<std::string>& out, const JsonNode& n,
                        const JsonDocument& doc) {
  return json_read::assign(out, json_read::optional_text(n, doc));
}

Status read_field_value(std::vector<std::string>& out, const JsonNode& n, const JsonDocument& doc) {
  return json_read::assign(out, json_read::text_list(n, doc));
}

Status read_field_value(nlohmann::json& out, const JsonNode& n, const JsonDocument& doc) {
  return json_read::assign(out, json_read::free_value(n, doc));
}

Status read_field_value(std::optional<nlohmann::json>& out, const JsonNode& n,
                        const JsonDocument& doc) {
  return json_read::assign(out, json_read::optional_free_value(n, doc));
}

// Every kind in a table's Values needs a pair of overloads here or beside its record, or the visit
// in RecordTable does not compile.
void write_field_value(const bool& b, JsonWriter& w) { w.boolean(b); }

void write_field_value(const uint64_t& n, JsonWriter& w) { w.unsigned_int(n); }

void write_field_value(const std::string& s, JsonWriter& w) { w.string(s); }

void write_field_value(const std::optional<std::string>& s, JsonWriter& w) { w.optional_string(s); }

void write_field_value(const std::vector<std::string>& list, JsonWriter& w) { w.string_list(list); }

void write_field_value(const nlohmann::json& v, JsonWriter& w) { w.value(v); }

// Null is the form the optional reader takes as absent, so an absent member reads back as absent.
void write_field_value(const std::optional<nlohmann::json>& v, JsonWriter& w) {
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}

}  // namespace qo
