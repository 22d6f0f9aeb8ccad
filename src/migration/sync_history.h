// The sync history file "migration_history.json": when each folder of an account pair (and target
// path) was last copied. Shared by the migration loop and the export loop over IMAP.
//
// Every read-modify-write runs under one process-wide lock. The file is written whole into a
// temporary file in the same folder, flushed and renamed over the old one (folder 0700, file
// 0600), so an interrupted write leaves the previous file readable. A file that exists but cannot
// be read or parsed is renamed aside ("migration_history.json.unreadable-<UTC time>") and logged
// before a new one is written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/result.h"
#include "records/sync_history_records.h"

namespace qo {

inline constexpr std::string_view kMigrationHistoryFile = "migration_history.json";

// The outer key "{source user}:{target user}:{target path}" (nothing escaped).
std::string history_key(std::string_view source_user, std::string_view target_user,
                        std::string_view target_path);

// `dir` joined with "migration_history.json"; first creates `dir` and its missing parents (0700);
// a failure to create is ignored (the read or write that follows fails on its own).
std::filesystem::path migration_history_path(const std::filesystem::path& dir);

// The history in `dir`; an empty history when the file is missing, unreadable or invalid.
MigrationState load_migration_state(const std::filesystem::path& dir);

// Writes the whole history (pretty JSON) by temporary file and rename. Error: the I/O failure's
// text.
Status save_migration_state(const std::filesystem::path& dir, const MigrationState& state);

// Records `when` as the folder's last sync date (no last UID), replacing an earlier entry.
Status update_folder_sync_state(const std::filesystem::path& dir, std::string_view source_user,
                                std::string_view target_user, std::string_view target_path,
                                std::string_view folder, const UtcDateTime& when);
// The same with the current time.
Status update_folder_sync_state(const std::filesystem::path& dir, std::string_view source_user,
                                std::string_view target_user, std::string_view target_path,
                                std::string_view folder);

// The folder's last sync date, or none.
std::optional<UtcDateTime> get_folder_sync_state(const std::filesystem::path& dir,
                                                 std::string_view source_user,
                                                 std::string_view target_user,
                                                 std::string_view target_path,
                                                 std::string_view folder);

}  // namespace qo
