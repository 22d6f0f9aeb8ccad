#include "schedule_manager/schedule_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "records/state_file.h"

namespace qo {
namespace {

constexpr std::string_view kLogTarget = "quorvane_ostrevan::schedule_manager";

std::mutex& schedule_file_lock() {
  static std::mutex mu;
  return mu;
}

// The lock of every process of the program on the schedule folder: this process's threads queue
// on the mutex, processes on an advisory lock of the lock file (which is never replaced, unlike
// "schedules.json" itself). Released when it goes out of scope.
class ScheduleLock {
 public:
  explicit ScheduleLock(const std::filesystem::path& dir) : threads_(schedule_file_lock()) {
    fd_ =
        ::open((dir / kSchedulesLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Without a lock file (a folder that cannot be written) the write that follows fails anyway.
    if (fd_ < 0) return;
    const auto give_up = std::chrono::steady_clock::now() + kScheduleLockWait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > give_up) {
        busy_ = errno == EWOULDBLOCK;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~ScheduleLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
  }
  ScheduleLock(const ScheduleLock&) = delete;
  ScheduleLock& operator=(const ScheduleLock&) = delete;

  // Another process held the lock for longer than kScheduleLockWait.
  bool busy() const { return busy_; }

 private:
  std::lock_guard<std::mutex> threads_;
  int fd_ = -1;
  bool busy_ = false;
};

ScheduleFileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

enum class Outcome { Missing, Unreadable, Loaded };

struct Loaded {
  Outcome outcome = Outcome::Missing;
  ScheduleConfig config;
};

Loaded load_locked(const std::filesystem::path& path) {
  StateFileText file = read_state_file(path);
  if (file.kind == StateFileText::Kind::Missing) return {};
  if (file.kind == StateFileText::Kind::Unreadable) return {Outcome::Unreadable, {}};
  // The file is written without a byte-order mark; one at the start means someone else wrote it.
  if (file.text.rfind("\xEF\xBB\xBF", 0) == 0) return {Outcome::Unreadable, {}};
  auto parsed = parse_schedule_config(file.text);
  if (!parsed) return {Outcome::Unreadable, {}};
  return {Outcome::Loaded, std::move(parsed).value()};
}

}  // namespace

std::filesystem::path schedules_path(const std::filesystem::path& dir) {
  (void)make_private_dirs(dir);
  return dir / kSchedulesFile;
}

ScheduleConfig load_schedules(const std::filesystem::path& dir) {
  std::filesystem::path path = schedules_path(dir);
  ScheduleLock lock(dir);
  return load_locked(path).config;
}

void use_schedules(
    const std::filesystem::path& dir,
    const std::function<void(const ScheduleConfig&, const ScheduleFileStamp&)>& use) {
  std::filesystem::path path = schedules_path(dir);
  ScheduleLock lock(dir);
  ScheduleFileStamp stamp = stamp_of(path);
  use(load_locked(path).config, stamp);
}

ScheduleFileStamp schedule_file_stamp(const std::filesystem::path& dir) {
  return stamp_of(dir / kSchedulesFile);
}

Status save_schedules(const std::filesystem::path& dir, const ScheduleConfig& config) {
  std::filesystem::path path = schedules_path(dir);
  ScheduleLock lock(dir);
  if (lock.busy()) return err(kScheduleLockBusyText);
  return write_state_file(path, schedule_config_to_pretty_json(config));
}

Result<bool> update_schedules(const std::filesystem::path& dir,
                              const std::function<bool(ScheduleConfig&)>& change) {
  std::filesystem::path path = schedules_path(dir);
  ScheduleLock lock(dir);
  if (lock.busy()) return err(kScheduleLockBusyText);
  Loaded loaded = load_locked(path);
  if (!change(loaded.config)) return false;
  if (loaded.outcome == Outcome::Unreadable) {
    auto aside = set_aside_state_file(path);
    if (!aside) {
      return err(
          fmt::format("Schedule file could not be read and not be moved aside: {}", aside.error()));
    }
    log_warn(kLogTarget,
             fmt::format("Schedule file could not be read; kept it as {}", aside->string()));
  }
  if (auto st = write_state_file(path, schedule_config_to_pretty_json(loaded.config)); !st)
    return std::move(st).take_error();
  return true;
}

ScheduledJob clone_scheduled_job(const ScheduledJob& job) { return job; }

}  // namespace qo
