/*
 * Keeps the sync history: one JSON state file in a directory, mapping a key text (source and
 * target users, target server, path and label, folder tree flag, filter digest, optional export
 * format) to per-folder sync entries. Loads, saves and changes all take one mutex, and a change
 * reads the whole file, applies its entries and writes the whole file back. RunHistory reads its
 * key's entries once, gathers a run's changes in memory and writes them with write(), or with
 * write_when_due() at most once a second.
 */
#include "source_reading/sync_history.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <mutex>

#include "core/log.h"
#include "records/ascii.h"
#include "records/state_file.h"
#include "source_reading/search_query.h"

namespace qo {
namespace {

constexpr std::string_view kLogTarget = "quorvane_ostrevan::migration";

// A function-local static, so every caller in the process shares one mutex;
// change_folder_sync_states holds it from load to save so two concurrent changes cannot drop each
// other's entries.
std::mutex& history_lock() {
  static std::mutex mu;
  return mu;
}

enum class LoadOutcome { Loaded, Missing, Unreadable };

// Defaults to Missing with an empty state, so a file that is not there reads as an empty history.
struct Loaded {
  LoadOutcome outcome = LoadOutcome::Missing;
  MigrationState state;
};

// Readers only use the state, so an unreadable or unparsable file also reads as an empty history;
// only a change looks at the outcome.
Loaded load_file(const std::filesystem::path& path) {
  StateFileText file = read_state_file(path);
  if (file.kind == StateFileText::Kind::Missing) return {};
  if (file.kind == StateFileText::Kind::Unreadable) return {LoadOutcome::Unreadable, {}};
  auto parsed = parse_migration_state(file.text);
  if (!parsed) return {LoadOutcome::Unreadable, {}};
  return {LoadOutcome::Loaded, std::move(parsed).value()};
}

// Temporary file, flush, rename; the caller holds the lock.
Status save_locked(const std::filesystem::path& dir, const MigrationState& state) {
  return write_state_file(migration_history_path(dir), migration_state_to_pretty_json(state));
}

// A text of the key with '%', '|' and control characters written %XX.
std::string key_part(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '%' || c == '|' || u < 0x20 || u == 0x7f)
      out += fmt::format("%{:02X}", u);
    else
      out += c;
  }
  return out;
}

// The filters that choose messages, as one text: the search as it goes on the wire (so only the
// date bounds that apply and the trimmed texts count), then the attachment exclusion.
std::string filters_digest(const FilterSettings& filters, ToDay to_day) {
  auto query = build_search_query(search_fields_of(filters, to_day));
  std::string text = query ? query_text(*query) : "unusable search: " + query.error();
  if (filters.exclude_attachments) text += "\nEXCLUDE ATTACHMENTS";
  return short_digest(text);
}

HistoryKey common_key(const FilterSettings& filters, ToDay to_day) {
  HistoryKey key;
  key.source_user = filters.source_user.value_or("");
  key.target_user = filters.target_user.value_or("");
  key.target_path = filters.target_path.value_or("");
  key.folder_tree = filters.maintain_folder_tree;
  key.filters_digest = filters_digest(filters, to_day);
  return key;
}

}  // namespace

// Returns the first 8 bytes of SHA-256 as 16 lowercase hex characters, or "unknown" when the
// digest fails.
std::string short_digest(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1 || len < 8)
    return "unknown";
  std::string out;
  for (unsigned int i = 0; i < 8; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string HistoryKey::text() const {
  std::string text = fmt::format(
      "source_user={}|target_user={}|target_server={}|target_path={}|target_label={}|tree={}|"
      "filters={}",
      key_part(source_user), key_part(target_user), key_part(target_server), key_part(target_path),
      key_part(target_label), folder_tree ? 1 : 0, key_part(filters_digest));
  // Only export keys set a format, so migration keys carry no format field.
  if (!format.empty()) text += "|format=" + key_part(format);
  return text;
}

HistoryKey migration_history_key(const FilterSettings& filters, const AccountConfig& target,
                                 std::string_view target_label) {
  HistoryKey key = common_key(filters, kMigrationToDay);
  // The host is lowercased and the port appended, e.g. "MX.Host" on 993 gives "mx.host:993", so a
  // host name differing only in case gives the same key.
  key.target_server = fmt::format("{}:{}", ascii::lower(target.server), target.port);
  key.target_label = target_label;
  return key;
}

HistoryKey export_history_key(const FilterSettings& filters, std::string_view format) {
  HistoryKey key = common_key(filters, kExportToDay);
  key.format = format;
  return key;
}

std::filesystem::path migration_history_path(const std::filesystem::path& dir) {
  (void)make_private_dirs(dir);
  return dir / kMigrationHistoryFile;
}

MigrationState load_migration_state(const std::filesystem::path& dir) {
  std::lock_guard lock(history_lock());
  return load_file(migration_history_path(dir)).state;
}

Status save_migration_state(const std::filesystem::path& dir, const MigrationState& state) {
  std::lock_guard lock(history_lock());
  return save_locked(dir, state);
}

Status update_folder_sync_state(const std::filesystem::path& dir, const HistoryKey& key,
                                std::string_view folder, const FolderSyncState& state) {
  return update_folder_sync_states(dir, key, {{std::string(folder), state}});
}

Status update_folder_sync_states(const std::filesystem::path& dir, const HistoryKey& key,
                                 const FolderSyncStates& states) {
  FolderSyncChanges changes(states.begin(), states.end());
  return change_folder_sync_states(dir, key, changes);
}

Status change_folder_sync_states(const std::filesystem::path& dir, const HistoryKey& key,
                                 const FolderSyncChanges& changes) {
  std::lock_guard lock(history_lock());
  std::filesystem::path path = migration_history_path(dir);
  Loaded loaded = load_file(path);
  // An unreadable file is moved aside before writing, and the write then starts from an empty
  // state instead of the lost one.
  if (loaded.outcome == LoadOutcome::Unreadable) {
    auto aside = set_aside_state_file(path);
    if (!aside) {
      // Keep the old file rather than overwrite what could not be read.
      return err(
          fmt::format("History file could not be read and not be moved aside: {}", aside.error()));
    }
    log_warn(kLogTarget,
             fmt::format("Sync history could not be read; kept it as {}", aside->string()));
  }
  auto& entries = loaded.state.history[key.text()];
  for (const auto& [folder, state] : changes) {
    if (state)
      entries[folder] = *state;
    else
      entries.erase(folder);
  }
  if (entries.empty()) loaded.state.history.erase(key.text());
  return save_locked(dir, loaded.state);
}

// Records only that the folder finished now; every other field of the entry keeps its default.
Status update_folder_sync_state(const std::filesystem::path& dir, const HistoryKey& key,
                                std::string_view folder) {
  FolderSyncState state;
  state.last_sync_date = UtcDateTime::now();
  return update_folder_sync_state(dir, key, folder, state);
}

std::optional<FolderSyncState> get_folder_sync_state(const std::filesystem::path& dir,
                                                     const HistoryKey& key,
                                                     std::string_view folder) {
  FolderSyncMap entries = get_folder_sync_states(dir, key);
  auto found = entries.find(std::string(folder));
  if (found == entries.end()) return std::nullopt;
  return found->second;
}

FolderSyncMap get_folder_sync_states(const std::filesystem::path& dir, const HistoryKey& key) {
  MigrationState state = load_migration_state(dir);
  auto ours = state.history.find(key.text());
  if (ours == state.history.end()) return {};
  return std::move(ours->second);
}

RunHistory::RunHistory(std::optional<std::filesystem::path> dir, HistoryKey key)
    : dir_(std::move(dir)), key_(std::move(key)) {}

// The file is read once, on the first call; later calls answer from that snapshot, not from what
// this run has written since.
std::optional<FolderSyncState> RunHistory::entry(std::string_view folder) const {
  if (!dir_) return std::nullopt;
  if (!read_) read_ = get_folder_sync_states(*dir_, key_);
  auto found = read_->find(std::string(folder));
  if (found == read_->end()) return std::nullopt;
  return found->second;
}

void RunHistory::set(const std::string& folder, const FolderSyncState& state) {
  // Without a directory the history is off and changes are dropped.
  if (dir_) unwritten_[folder] = state;
}

void RunHistory::restore(const std::string& folder) {
  // Queues the entry as first read; when there was none, the queued nullopt erases the folder's
  // entry at the next write.
  if (dir_) unwritten_[folder] = entry(folder);
}

void RunHistory::write() {
  // The clock restarts even when nothing is written, so write_when_due waits a full second after
  // any write() call.
  last_write_ = std::chrono::steady_clock::now();
  if (!dir_ || unwritten_.empty()) return;
  (void)entry("");  // restore() gives the entries as they were before this run wrote any
  FolderSyncChanges changes(unwritten_.begin(), unwritten_.end());
  // The buffer is cleared only after a successful change, so a failed write is retried with the
  // same entries next time.
  if (change_folder_sync_states(*dir_, key_, changes)) unwritten_.clear();
}

void RunHistory::write_when_due() {
  // Throttles writes to at most one per second since the last write() call.
  if (std::chrono::steady_clock::now() - last_write_ >= std::chrono::seconds(1)) write();
}

}  // namespace qo
