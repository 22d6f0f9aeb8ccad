// The delta-migration history of "migration_history.json": per history key (the outer key: where
// the mail came from, where it went and which filters chose it), per source folder (the inner
// key), when the folder was last copied and how far.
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
  std::optional<uint32_t> last_uid;  // the highest UID the last run went through
  // The folder's UIDVALIDITY when `last_uid` was taken; `last_uid` means nothing under another.
  // Written only when present ("uid_validity"), so entries without it keep their older form; the
  // array form holds the first two fields only.
  std::optional<uint32_t> uid_validity;
  // Messages above `last_uid` were being appended when this entry was written: some of them may
  // already be in the target. Written only when true ("in_doubt").
  bool in_doubt = false;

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
