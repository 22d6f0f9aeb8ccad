#include "schedule_manager/schedule_file.h"

#include <fmt/format.h>

#include <mutex>

#include "records/log.h"
#include "records/state_file.h"

namespace qo {
namespace {

constexpr std::string_view kLogTarget = "quorvane_ostrevan::schedule_manager";

std::mutex& schedule_file_lock() {
  static std::mutex mu;
  return mu;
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
  std::lock_guard lock(schedule_file_lock());
  return load_locked(schedules_path(dir)).config;
}

Status save_schedules(const std::filesystem::path& dir, const ScheduleConfig& config) {
  std::lock_guard lock(schedule_file_lock());
  return write_state_file(schedules_path(dir), schedule_config_to_pretty_json(config));
}

Result<bool> update_schedules(const std::filesystem::path& dir,
                              const std::function<bool(ScheduleConfig&)>& change) {
  std::lock_guard lock(schedule_file_lock());
  std::filesystem::path path = schedules_path(dir);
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
