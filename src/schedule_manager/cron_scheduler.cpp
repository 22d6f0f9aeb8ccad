/*
 * Keeps registrations in a map guarded by mu_ and fires them from one thread that start() creates.
 * That thread loops: it reads the wall clock, take_due collects the callbacks whose next time has
 * come and moves those times forward, the callbacks run outside the lock, and the thread then
 * waits on wake_ until the nearest next time or one slice. take_due also notices a clock set
 * backwards (now below last_seen_) or a changed zone key, and recomputes next times before it
 * checks what is due. add bumps added_ and notifies, so a sleeping thread plans again; shutdown
 * sets stopping_ and joins.
 */
#include "schedule_manager/cron_scheduler.h"

#include <algorithm>

namespace qo {

CronScheduler::CronScheduler(WallClock wall_clock, std::chrono::milliseconds slice)
    : wall_clock_(std::move(wall_clock)), slice_(slice) {}

CronScheduler::~CronScheduler() { shutdown(); }

void CronScheduler::start() {
  std::lock_guard lock(mu_);
  // After shutdown, stopping_ stays true, so a stopped scheduler cannot be started again.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void CronScheduler::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // When a callback calls shutdown on the scheduler thread itself, joining would deadlock, so the
  // thread is left to see stopping_ after its callbacks and return.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CronScheduler::add(const std::string& id, const CronExpression& cron, Callback callback) {
  std::time_t now = std::chrono::system_clock::to_time_t(wall_clock_());
  tzset();  // the first next time in the zone of the present
  {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(
        id, Entry{cron, std::move(callback), next_fire_time(cron, now), std::nullopt});
    // The changed count ends run()'s wait, so the sleep is planned again with this entry's next
    // time.
    ++added_;
  }
  wake_.notify_all();
}

bool CronScheduler::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  return entries_.erase(id) != 0;
}

std::vector<std::string> CronScheduler::ids() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : entries_) out.push_back(id);
  return out;
}

std::optional<std::time_t> CronScheduler::next_time(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.next;
}

std::optional<std::time_t> CronScheduler::next_after_clock_went_back(const Entry& entry,
                                                                     std::time_t now) {
  const auto correction = std::chrono::duration_cast<std::chrono::seconds>(kClockCorrection);
  // Example: last fired at 10:00:00, clock set back to 09:30:00; 10:00:00 is at or after now and
  // 1800 s is within 10800 s, so the search starts after 10:00:00 and 09:30 to 10:00 does not fire
  // twice. Set back five hours (18000 s), the search starts from now.
  const bool fired_since =
      entry.last_fired && *entry.last_fired >= now && *entry.last_fired - now <= correction.count();
  return next_fire_time(entry.cron, fired_since ? *entry.last_fired : now);
}

CronScheduler::ZoneKey CronScheduler::local_zone_key(std::time_t now) {
  tzset();
  std::tm utc{};
  gmtime_r(&now, &utc);
  // The local time at UTC midnight on the first of a month of the current UTC year, read through
  // the glibc/BSD tm_gmtoff and tm_zone fields.
  auto local_on_first_of = [&](int month) {
    std::tm day{};
    day.tm_year = utc.tm_year;
    day.tm_mon = month;
    day.tm_mday = 1;
    const std::time_t instant = timegm(&day);
    std::tm local{};
    localtime_r(&instant, &local);
    return local;
  };
  const std::tm january = local_on_first_of(0), july = local_on_first_of(6);
  return ZoneKey{january.tm_gmtoff, july.tm_gmtoff, january.tm_zone ? january.tm_zone : "",
                 july.tm_zone ? july.tm_zone : ""};
}

std::vector<CronScheduler::Callback> CronScheduler::take_due(std::time_t now) {
  std::lock_guard lock(mu_);
  // last_seen_ starts at 0 and zone_ starts empty, so the first look counts neither as a clock
  // going back nor as a zone change.
  const bool clock_went_back = now < last_seen_;
  last_seen_ = now;
  const ZoneKey zone = local_zone_key(now);
  const bool zone_changed = zone_ && *zone_ != zone;
  zone_ = zone;
  std::vector<Callback> due;
  for (auto& [id, entry] : entries_) {
    if (clock_went_back)
      entry.next = next_after_clock_went_back(entry, now);
    else if (zone_changed)
      entry.next = next_fire_time(entry.cron, now);
    // Example: next is 12:00:00 and the machine wakes at 12:10:07; the entry fires once, and its
    // next time is searched after 12:10:07, skipping the missed times.
    if (!entry.next || *entry.next > now) continue;
    // The callback is copied, so it can run after the lock is released even if the entry is
    // removed meanwhile.
    due.push_back(entry.callback);
    entry.last_fired = now;
    entry.next = next_fire_time(entry.cron, now);
  }
  return due;
}

void CronScheduler::run() {
  for (;;) {
    using namespace std::chrono;
    system_clock::time_point now = wall_clock_();
    // Callbacks run without mu_, so they may call add, remove or next_time without deadlock.
    for (auto& callback : take_due(system_clock::to_time_t(now))) callback();
    std::unique_lock lock(mu_);
    if (stopping_) return;
    // Until the nearest next time (a moment into its second), one slice at most.
    milliseconds sleep = slice_;
    for (const auto& [id, entry] : entries_) {
      if (!entry.next) continue;
      auto until = duration_cast<milliseconds>(system_clock::from_time_t(*entry.next) - now);
      // A next time already past gives a negative wait, which the one-millisecond floor below
      // catches. Example: now 10:00:00.400, next 10:00:01, so 600 + 5 gives 605 ms.
      sleep = std::min(sleep, until + milliseconds(5));
    }
    // A registration added meanwhile may be due sooner: it ends the sleep.
    const uint64_t added = added_;
    // remove does not notify: a removed entry is simply never found due.
    wake_.wait_for(lock, std::max(sleep, milliseconds(1)),
                   [&] { return stopping_ || added_ != added; });
    if (stopping_) return;
  }
}

}  // namespace qo
