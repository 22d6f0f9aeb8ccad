// MigrationState and FolderSyncState: readers and writers of the sync history.
#include "records/sync_history_records.h"

#include <fmt/format.h>

namespace qo {

namespace {

// The object form; the array form takes the first two (it predates `uid_validity`).
const std::vector<RecordField>& folder_fields() {
  // Positions match folder_field_key (0 to 3); only last_sync_date has the flag set.
  static const std::vector<RecordField> f = {
      {"last_sync_date", true}, {"last_uid", false}, {"uid_validity", false}, {"in_doubt", false}};
  return f;
}

const std::vector<RecordField>& folder_array_fields() {
  // The array form [last_sync_date, last_uid] uses only the first two entries of the object form's
  // list, in the same order.
  static const std::vector<RecordField> f(folder_fields().begin(), folder_fields().begin() + 2);
  return f;
}

const std::vector<RecordField>& state_fields() {
  static const std::vector<RecordField> f = {{"history", true}};
  return f;
}

std::optional<size_t> folder_field_key(std::string_view key) {
  if (key == "last_sync_date") return 0;
  if (key == "last_uid") return 1;
  if (key == "uid_validity") return 2;
  if (key == "in_doubt") return 3;
  return std::nullopt;
}

std::optional<size_t> state_field_key(std::string_view key) {
  if (key == "history") return 0;
  return std::nullopt;
}

// A date that fails to parse is reported at the end of its string node, with the parser's own
// text.
Result<UtcDateTime> read_date_time(const JsonNode& n, const JsonDocument& doc) {
  if (n.kind != JsonNode::Kind::String) {
    return json_read::invalid_type(n, doc, "an RFC 3339 formatted date and time string");
  }
  auto t = parse_rfc3339(n.s);
  if (!t) return doc.fail(t.error(), n.end);
  return t;
}

}  // namespace

void folder_sync_state_to_json(const FolderSyncState& s, JsonWriter& w) {
  w.begin_object();
  w.key("last_sync_date").string(format_rfc3339(s.last_sync_date));
  // last_uid always gets its key; uid_validity and in_doubt are written only when set, so an entry
  // without them keeps the shorter form.
  w.key("last_uid").optional_u32(s.last_uid);
  if (s.uid_validity) w.key("uid_validity").optional_u32(s.uid_validity);
  if (s.in_doubt) w.key("in_doubt").boolean(true);
  w.end_object();
}

void migration_state_to_json(const MigrationState& m, JsonWriter& w) {
  w.begin_object();
  w.key("history").begin_object();
  for (const auto& [pair_key, folders] : m.history) {
    w.key(pair_key).begin_object();
    for (const auto& [folder, state] : folders) {
      w.key(folder);
      folder_sync_state_to_json(state, w);
    }
    w.end_object();
  }
  // Closes "history", then the root object.
  w.end_object();
  w.end_object();
}

std::string migration_state_to_pretty_json(const MigrationState& m) {
  JsonWriter w(JsonStyle::Pretty);
  migration_state_to_json(m, w);
  return std::move(w).take();
}

Result<FolderSyncState> folder_sync_state_from_json(const JsonNode& node, const JsonDocument& doc) {
  FolderSyncState out;
  // Dispatches by index from folder_field_key: 0 is the date, 3 the flag, and 1 and 2 share the
  // optional number reader, landing in last_uid or uid_validity.
  auto read_field = [&](size_t i, const JsonNode& n) -> Status {
    if (i == 0) {
      auto t = read_date_time(n, doc);
      if (!t) return std::move(t).take_error();
      out.last_sync_date = *t;
      return {};
    }
    if (i == 3) return json_read::assign(out.in_doubt, json_read::flag(n, doc));
    auto number = json_read::optional_u32(n, doc);
    if (!number) return std::move(number).take_error();
    (i == 1 ? out.last_uid : out.uid_validity) = *number;
    return {};
  };
  // An array node is read with the two-field list, so only the date and last_uid can come from it.
  const auto& fields = node.kind == JsonNode::Kind::Array ? folder_array_fields() : folder_fields();
  Status s = read_record(node, doc, "FolderSyncState", fields, folder_field_key, read_field);
  if (!s) return std::move(s).take_error();
  return out;
}

Result<MigrationState> migration_state_from_json(const JsonNode& node, const JsonDocument& doc) {
  MigrationState out;
  auto read_history = [&](size_t, const JsonNode& n) -> Status {
    // Two nested maps: pair key to folders, folder to state. Each inner map is stored only after
    // all its folders read, and a pair key seen twice keeps the later map.
    return read_map(n, doc, [&](const std::string& pair_key, const JsonNode& inner) -> Status {
      FolderSyncMap folders;
      Status s = read_map(inner, doc, [&](const std::string& folder, const JsonNode& v) -> Status {
        auto entry = folder_sync_state_from_json(v, doc);
        if (!entry) return std::move(entry).take_error();
        folders.insert_or_assign(folder, *entry);  // a repeated key keeps the later value
        return {};
      });
      if (!s) return s;
      out.history.insert_or_assign(pair_key, std::move(folders));
      return {};
    });
  };
  Status s =
      read_record(node, doc, "MigrationState", state_fields(), state_field_key, read_history);
  if (!s) return std::move(s).take_error();
  return out;
}

Result<MigrationState> parse_migration_state(std::string_view text) {
  const JsonDocument doc = JsonDocument::parse(text);
  auto state = migration_state_from_json(doc.root(), doc);
  // Reading is checked before trailing text, so a broken record is reported ahead of anything
  // after it.
  if (!state) return state;
  if (Status s = doc.check_trailing(); !s) return std::move(s).take_error();
  return state;
}

}  // namespace qo
