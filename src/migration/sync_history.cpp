#include "migration/sync_history.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "records/log.h"

namespace qo {
namespace {

constexpr std::string_view kLogTarget = "quorvane_ostrevan::migration";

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

// Temporary file, flush, rename; the caller holds the lock.
Status save_locked(const std::filesystem::path& dir, const MigrationState& state) {
  std::filesystem::path path = migration_history_path(dir);
  std::filesystem::path tmp = path;
  tmp += fmt::format(".tmp-{}", ::getpid());
  std::string text = migration_state_to_pretty_json(state);

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(errno_text(errno));
  Status st = write_all(fd, text);
  if (st && ::fsync(fd) != 0) st = err(errno_text(errno));
  if (::close(fd) != 0 && st) st = err(errno_text(errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = err(errno_text(errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  std::filesystem::path parent = path.parent_path();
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

}  // namespace

std::string history_key(std::string_view source_user, std::string_view target_user,
                        std::string_view target_path) {
  return fmt::format("{}:{}:{}", source_user, target_user, target_path);
}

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

Status update_folder_sync_state(const std::filesystem::path& dir, std::string_view source_user,
                                std::string_view target_user, std::string_view target_path,
                                std::string_view folder, const UtcDateTime& when) {
  std::lock_guard lock(history_lock());
  std::filesystem::path path = migration_history_path(dir);
  Loaded loaded = load_file(path);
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
  loaded.state.history[history_key(source_user, target_user, target_path)][std::string(folder)] =
      FolderSyncState{when, std::nullopt};
  return save_locked(dir, loaded.state);
}

Status update_folder_sync_state(const std::filesystem::path& dir, std::string_view source_user,
                                std::string_view target_user, std::string_view target_path,
                                std::string_view folder) {
  return update_folder_sync_state(dir, source_user, target_user, target_path, folder,
                                  UtcDateTime::now());
}

std::optional<UtcDateTime> get_folder_sync_state(const std::filesystem::path& dir,
                                                 std::string_view source_user,
                                                 std::string_view target_user,
                                                 std::string_view target_path,
                                                 std::string_view folder) {
  MigrationState state = load_migration_state(dir);
  auto outer = state.history.find(history_key(source_user, target_user, target_path));
  if (outer == state.history.end()) return std::nullopt;
  auto inner = outer->second.find(std::string(folder));
  if (inner == outer->second.end()) return std::nullopt;
  return inner->second.last_sync_date;
}

}  // namespace qo
