// The sync history file "migration_history.json": how far each folder was copied, per history key
// (where the mail came from, where it went and which filters chose it). Shared by the migration
// loop and the export loop over IMAP.
//
// Every read-modify-write runs under one process-wide lock. The file is written whole into a
// temporary file in the same folder ("migration_history.json.tmp-<pid>"), flushed and renamed over
// the old one (folder 0700, file 0600), so an interrupted write leaves the previous file readable;
// temporary files left by a process that no longer runs are removed at the next write. A file that
// exists but cannot be read or parsed is renamed aside
// ("migration_history.json.unreadable-<UTC time>") and logged before a new one is written.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap_service/account_config.h"
#include "records/filter_settings.h"
#include "records/result.h"
#include "records/sync_history_records.h"

namespace qo {

inline constexpr std::string_view kMigrationHistoryFile = "migration_history.json";

// What a history entry was recorded for. A run whose key differs in any part (another target
// server, label, output path or message filters) finds no entry and copies everything.
struct HistoryKey {
  std::string source_user;    // sourceUser ("" when absent)
  std::string target_user;    // targetUser ("" when absent)
  std::string target_path;    // targetPath: an export's output path ("" when absent)
  std::string target_server;  // a migration's target "host:port" (host lower-cased); export: ""
  std::string target_label;   // a migration's target root folder; export: ""
  std::string format;         // an export's format id; migration: ""
  bool folder_tree = false;   // maintainFolderTree
  // A digest of the filters that choose messages: the effective date bounds, sender, recipient and
  // subject texts, and the attachment exclusion.
  std::string filters_digest;

  // The outer key of the file:
  // "source_user=A|target_user=B|target_server=H:P|target_path=T|target_label=L|tree=1|filters=D"
  // (tree=0 without the folder tree; D is 16 hex digits), followed by "|format=F" when the key
  // has a format, where '%', '|' and control characters in the texts are written %XX. Keys of this
  // form never equal the older "{source}:{target}:{path}" keys, so entries written under those read
  // as absent.
  std::string text() const;

  bool operator==(const HistoryKey&) const = default;
};

// The key of a migration from the filters' source user into `target` under `target_label`.
HistoryKey migration_history_key(const FilterSettings& filters, const AccountConfig& target,
                                 std::string_view target_label);
// The key of an export in `format` into the filters' target path.
HistoryKey export_history_key(const FilterSettings& filters, std::string_view format);

// The first 16 hex digits of the SHA-256 of `text` ("unknown" when it cannot be computed).
std::string short_digest(std::string_view text);

// `dir` joined with "migration_history.json"; first creates `dir` and its missing parents (0700);
// a failure to create is ignored (the read or write that follows fails on its own).
std::filesystem::path migration_history_path(const std::filesystem::path& dir);

// The history in `dir`; an empty history when the file is missing, unreadable or invalid.
MigrationState load_migration_state(const std::filesystem::path& dir);

// Writes the whole history (pretty JSON) by temporary file and rename. Error: the I/O failure's
// text.
Status save_migration_state(const std::filesystem::path& dir, const MigrationState& state);

// Stores `state` as the folder's entry under `key`, replacing an earlier one. Errors: the I/O
// failure's text; "History file could not be read and not be moved aside: {OS text}".
Status update_folder_sync_state(const std::filesystem::path& dir, const HistoryKey& key,
                                std::string_view folder, const FolderSyncState& state);
// The same with the current time and no UID.
Status update_folder_sync_state(const std::filesystem::path& dir, const HistoryKey& key,
                                std::string_view folder);
// Stores the entries of several folders under `key` in one write of the file.
using FolderSyncStates = std::vector<std::pair<std::string, FolderSyncState>>;
Status update_folder_sync_states(const std::filesystem::path& dir, const HistoryKey& key,
                                 const FolderSyncStates& states);
// The same, where an absent state removes the folder's entry (and the key, left without any).
using FolderSyncChanges = std::vector<std::pair<std::string, std::optional<FolderSyncState>>>;
Status change_folder_sync_states(const std::filesystem::path& dir, const HistoryKey& key,
                                 const FolderSyncChanges& changes);

// The folder's entry under `key`, or none.
std::optional<FolderSyncState> get_folder_sync_state(const std::filesystem::path& dir,
                                                     const HistoryKey& key,
                                                     std::string_view folder);
// Every entry under `key` (none when the file has none).
FolderSyncMap get_folder_sync_states(const std::filesystem::path& dir, const HistoryKey& key);

// The history of one run under one key, kept cheap over thousands of folders: the key's entries
// are read once, at the first entry(), and the entries the run sets are written together in one
// update of the file: when asked (write) or at most once a second (write_when_due). Without a
// folder nothing is read or written.
class RunHistory {
 public:
  RunHistory(std::optional<std::filesystem::path> dir, HistoryKey key);

  // The folder's entry as the file held it at the first call.
  std::optional<FolderSyncState> entry(std::string_view folder) const;
  // Sets the folder's entry for the next write (replacing one set before it).
  void set(const std::string& folder, const FolderSyncState& state);
  // Sets the folder's entry back to what entry() gives (none: removed) for the next write.
  void restore(const std::string& folder);
  // Writes the entries set since the last write, in one update; after a failed write they wait
  // for the next one (a history behind only makes the next delta run start from an older point).
  void write();
  // write(), when a second or more has passed since the last one.
  void write_when_due();

 private:
  std::optional<std::filesystem::path> dir_;
  HistoryKey key_;
  mutable std::optional<FolderSyncMap> read_;
  std::map<std::string, std::optional<FolderSyncState>> unwritten_;
  std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();
};

}  // namespace qo
