// The cron scheduler: registrations by id, each a cron expression and a callback, fired from one
// thread of its own.
//
// The thread sleeps on the monotonic clock, never longer than one slice (a second), and reads the
// wall clock again after every wake. A registration whose next time has come fires once and its
// next time is computed from the wall clock's present, so a suspended machine or a clock set
// forward gives at most one run per registration on waking, never a burst of the missed ones. A
// clock set backwards recomputes every next time from the new present; set back by at most
// kClockCorrection (a correction of the clock, a summer time set by hand), a registration does
// not fire again for the times up to its last firing. The local time zone is read again at every
// look at the clock: when it changed (the system's zone set to another), every next time is
// computed again from the present in the new zone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "schedule_manager/cron_expression.h"

namespace qo {

// How far back a clock may be set and still count as a correction (see above).
inline constexpr std::chrono::hours kClockCorrection{3};

class CronScheduler {
 public:
  using Callback = std::function<void()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `wall_clock` gives the present; tests pass their own.
  explicit CronScheduler(WallClock wall_clock = std::chrono::system_clock::now,
                         std::chrono::milliseconds slice = std::chrono::seconds(1));
  // Shuts the thread down.
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  // Starts the thread (once; later calls do nothing).
  void start();
  // Ends the thread and waits for it: at once while it sleeps, else after the callbacks it is
  // calling. Registrations stay but no longer fire. Safe to call more than once.
  void shutdown();

  // Registers `callback` under `id`, replacing (and so ending) an earlier registration of `id`.
  void add(const std::string& id, const CronExpression& cron, Callback callback);
  // Ends the registration of `id`; false when there was none.
  bool remove(const std::string& id);
  std::vector<std::string> ids() const;
  // The next time `id` fires; none when it is not registered.
  std::optional<std::time_t> next_time(const std::string& id) const;

  // One look at the clock at `now` (and at the local time zone): the callbacks due, each registration at most once, with
  // their next times moved past `now`. The thread calls this after every wake; tests call it
  // with times of their own instead of starting the thread.
  std::vector<Callback> take_due(std::time_t now);

 private:
  struct Entry {
    CronExpression cron;
    Callback callback;
    std::optional<std::time_t> next;
    std::optional<std::time_t> last_fired;  // the present when it last fired
  };
  // What tells one local time zone from another: its offsets from UTC and their names on the first
  // days of January and July of the year of `now`.
  struct ZoneKey {
    long january_offset = 0, july_offset = 0;
    std::string january_name, july_name;
    bool operator==(const ZoneKey&) const = default;
  };
  // The local time zone's key after reading the zone again (TZ, else the system's zone file).
  static ZoneKey local_zone_key(std::time_t now);
  // The next time of `entry` once the clock went back to `now`.
  static std::optional<std::time_t> next_after_clock_went_back(const Entry& entry, std::time_t now);
  void run();

  WallClock wall_clock_;
  std::chrono::milliseconds slice_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, Entry> entries_;
  std::time_t last_seen_ = 0;
  std::optional<ZoneKey> zone_;  // the local time zone at the last look at the clock
  uint64_t added_ = 0;  // registrations added so far
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qo
