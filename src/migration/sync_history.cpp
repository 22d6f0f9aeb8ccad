/*
 * Keeps the per-folder sync history in one JSON file. Every load, save and read-modify-write takes
 * one process-wide mutex. Each write goes to a temporary file named with the process id, is
 * flushed, renamed over the history file, and then the folder is flushed. update_folder_sync_state
 * loads the file, moves an unreadable one aside, sets one folder entry under the key's text and
 * saves.
 */
#include "migration/sync_history.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "migration/search_query.h"
#include "records/log.h"

namespace qo {
namespace {

constexpr std::string_view kLogTarget = "quorvane_ostrevan::migration";

// A function-local static is built on first use, so every caller in this process shares one mutex,
// but it does not coordinate separate processes.
std::mutex& history_lock() {
  static std::mutex mu;
  return mu;
}

enum class LoadOutcome { Loaded, Missing, Unreadable };

struct Loaded {
  LoadOutcome outcome = LoadOutcome::Missing;
  MigrationState state;
};

Loaded load_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return {ec ? LoadOutcome::Unreadable : LoadOutcome::Missing, {}};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {LoadOutcome::Unreadable, {}};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {LoadOutcome::Unreadable, {}};
  auto parsed = parse_migration_state(buf.str());
  if (!parsed) return {LoadOutcome::Unreadable, {}};
  return {LoadOutcome::Loaded, std::move(parsed).value()};
}

std::string errno_text(int e) { return std::strerror(e); }

Status write_all(int fd, std::string_view data) {
  // After a short write only the written bytes are dropped and the loop continues. EINTR retries,
  // and any other error stops with its text.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The process id of a temporary file name "migration_history.json.tmp-<pid>", or none.
std::optional<pid_t> temporary_file_pid(std::string_view name) {
  std::string prefix = fmt::format("{}.tmp-", kMigrationHistoryFile);
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  // At most nine digits keep the value below 10^9, which fits a 32-bit signed int. For example,
  // "migration_history.json.tmp-4312" gives 4312, while an empty suffix or one with a non-digit
  // gives none.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Removes the temporary files of writers that no longer run (killed before their rename). A file
// of a live process, our own included, is left alone: it may be that process's write under way.
void remove_abandoned_temporary_files(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
    auto pid = temporary_file_pid(entry.path().filename().native());
    if (!pid || *pid == ::getpid()) continue;
    // If the kill probe succeeds, or fails with anything but ESRCH (such as a permission error),
    // the process is alive and its file stays. Pid 0 is not probed, since kill would address the
    // process group, so its file is removed.
    if (*pid > 0 && (::kill(*pid, 0) == 0 || errno != ESRCH)) continue;
    ::unlink(entry.path().c_str());  // a directory of that name stays: unlink refuses it
  }
}

// Temporary file, flush, rename; the caller holds the lock.
Status save_locked(const std::filesystem::path& dir, const MigrationState& state) {
  std::filesystem::path path = migration_history_path(dir);
  remove_abandoned_temporary_files(path.parent_path());
  std::filesystem::path tmp = path;
  // The pid suffix keeps writers in different processes off each other's temporary file, which the
  // in-process lock cannot do.
  tmp += fmt::format(".tmp-{}", ::getpid());
  std::string text = migration_state_to_pretty_json(state);

  // O_NOFOLLOW refuses a symbolic link at the temporary name, and O_TRUNC drops whatever an
  // earlier failed write of this process left behind.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(errno_text(errno));
  Status st = write_all(fd, text);
  // Flushing before the rename means the history name never points at data that is not yet on
  // disk. A close error counts only when nothing failed before it, so the first failure's text is
  // kept.
  if (st && ::fsync(fd) != 0) st = err(errno_text(errno));
  if (::close(fd) != 0 && st) st = err(errno_text(errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = err(errno_text(errno));
  // On any failure the temporary file is removed, and the previous history file is untouched
  // because the rename is the last step that can fail.
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  std::filesystem::path parent = path.parent_path();
  // Flushing the folder makes the rename itself durable. A failure here is ignored, since the new
  // file is already in place.
  int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::string aside_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A text of the key with '%', '|' and control characters written %XX.
std::string key_part(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Escaping '|' keeps the field separator of HistoryKey::text unambiguous, and escaping '%'
    // keeps the escape itself unambiguous. For example, "a|b" becomes "a%7Cb" and "50%" becomes
    // "50%25".
    if (c == '%' || c == '|' || u < 0x20 || u == 0x7f)
      out += fmt::format("%{:02X}", u);
    else
      out += c;
  }
  return out;
}

// The first 16 hex digits of the SHA-256 of `text`.
std::string short_digest(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1 || len < 8)
    return "unknown";
  std::string out;
  for (unsigned int i = 0; i < 8; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The filters that choose messages, as one text: the search as it goes on the wire (so only the
// date bounds that apply and the trimmed texts count), then the attachment exclusion.
std::string filters_digest(const FilterSettings& filters) {
  auto query = build_search_query(search_fields_of(filters));
  std::string text = query ? query_text(*query) : "unusable search: " + query.error();
  if (filters.exclude_attachments) text += "\nEXCLUDE ATTACHMENTS";
  return short_digest(text);
}

HistoryKey common_key(const FilterSettings& filters) {
  HistoryKey key;
  // Absent users or an absent target path become "", so absent and empty give the same key.
  key.source_user = filters.source_user.value_or("");
  key.target_user = filters.target_user.value_or("");
  key.target_path = filters.target_path.value_or("");
  key.folder_tree = filters.maintain_folder_tree;
  key.filters_digest = filters_digest(filters);
  return key;
}

}  // namespace

// This text is the outer map key of the stored history, so any change to its fields or format
// leaves earlier entries unfound.
std::string HistoryKey::text() const {
  return fmt::format(
      "source_user={}|target_user={}|target_server={}|target_path={}|target_label={}|tree={}|"
      "filters={}",
      key_part(source_user), key_part(target_user), key_part(target_server), key_part(target_path),
      key_part(target_label), folder_tree ? 1 : 0, key_part(filters_digest));
}

HistoryKey migration_history_key(const FilterSettings& filters, const AccountConfig& target,
                                 std::string_view target_label) {
  HistoryKey key = common_key(filters);
  // The server is lowercased and joined with the port, so server "Mail.Host" with port 993 gives
  // "mail.host:993".
  key.target_server = fmt::format("{}:{}", ascii_lower(target.server), target.port);
  key.target_label = target_label;
  return key;
}

// Export keys leave target_server empty, so they never equal a migration key, whose server always
// holds ":port".
HistoryKey export_history_key(const FilterSettings& filters) { return common_key(filters); }

std::filesystem::path migration_history_path(const std::filesystem::path& dir) {
  if (!dir.empty()) {
    std::filesystem::path so_far;
    for (const auto& part : dir) {
      so_far /= part;
      if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) break;
    }
  }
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
  std::lock_guard lock(history_lock());
  std::filesystem::path path = migration_history_path(dir);
  Loaded loaded = load_file(path);
  // The unreadable file is renamed aside before the save, so the new file, which holds only this
  // entry, never replaces data that could not be read.
  if (loaded.outcome == LoadOutcome::Unreadable) {
    std::filesystem::path aside = path;
    aside += ".unreadable-" + aside_stamp();
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      // Keep the old file rather than overwrite what could not be read.
      return err(fmt::format("History file could not be read and not be moved aside: {}",
                             errno_text(errno)));
    }
    log_warn(kLogTarget,
             fmt::format("Sync history could not be read; kept it as {}", aside.string()));
  }
  // operator[] creates the key's map and the folder's entry when they are missing, and otherwise
  // replaces the earlier entry for that folder.
  loaded.state.history[key.text()][std::string(folder)] = state;
  return save_locked(dir, loaded.state);
}

Status update_folder_sync_state(const std::filesystem::path& dir, const HistoryKey& key,
                                std::string_view folder) {
  return update_folder_sync_state(dir, key, folder, FolderSyncState{UtcDateTime::now()});
}

std::optional<FolderSyncState> get_folder_sync_state(const std::filesystem::path& dir,
                                                     const HistoryKey& key,
                                                     std::string_view folder) {
  MigrationState state = load_migration_state(dir);
  auto outer = state.history.find(key.text());
  if (outer == state.history.end()) return std::nullopt;
  auto inner = outer->second.find(std::string(folder));
  if (inner == outer->second.end()) return std::nullopt;
  return inner->second;
}

}  // namespace qo
