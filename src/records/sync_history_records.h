// The delta-migration history of "migration_history.json": per account pair and target path (the
// outer key), per source folder (the inner key), when the folder was last copied.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_reader.h"
#include "records/json_writer.h"
#include "records/result.h"
#include "records/rfc3339.h"

namespace qo {

struct FolderSyncState {
  UtcDateTime last_sync_date;
  std::optional<uint32_t> last_uid;

  bool operator==(const FolderSyncState&) const = default;
};

using FolderSyncMap = std::map<std::string, FolderSyncState>;

struct MigrationState {
  // Written in ascending key order; nothing may depend on that order.
  std::map<std::string, FolderSyncMap> history;

  bool operator==(const MigrationState&) const = default;
};

void folder_sync_state_to_json(const FolderSyncState& s, JsonWriter& w);
// The root object {"history": {...}} in the writer's form.
void migration_state_to_json(const MigrationState& m, JsonWriter& w);
// The pretty text of the file, no final newline.
std::string migration_state_to_pretty_json(const MigrationState& m);

Result<FolderSyncState> folder_sync_state_from_json(const JsonNode& node, const JsonDocument& doc);
Result<MigrationState> migration_state_from_json(const JsonNode& node, const JsonDocument& doc);

// The whole text of "migration_history.json": one MigrationState, then only whitespace.
Result<MigrationState> parse_migration_state(std::string_view text);

}  // namespace qo
