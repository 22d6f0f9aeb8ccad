/*
 * A polling thread waits on `wake_` for one interval at a time, compares the file's stamp with the
 * last one read and rereads on any difference; stop sets the flag under the mutex, wakes the
 * thread and joins it.
 */
#include "schedule_manager/schedule_watcher.h"

namespace qo {

ScheduleWatcher::~ScheduleWatcher() { stop(); }

void ScheduleWatcher::start(std::filesystem::path dir, ScheduleFileStamp seen, Reread reread,
                            std::chrono::milliseconds interval) {
  std::lock_guard lock(mu_);
  // A second start, or a start after stop, does nothing.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this, dir = std::move(dir), seen, reread = std::move(reread), interval] {
    run(dir, seen, reread, interval);
  });
}

void ScheduleWatcher::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ScheduleWatcher::run(std::filesystem::path dir, ScheduleFileStamp seen, Reread reread,
                          std::chrono::milliseconds interval) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, interval, [this] { return stopping_; })) return;
    }
    // The stamp that reread returns becomes the new baseline.
    if (schedule_file_stamp(dir) != seen) seen = reread();
  }
}

}  // namespace qo
