// Notices changes other processes make to "schedules.json": a thread of its own looks at the
// file's stamp (one stat) every interval and, when it differs from the stamp of the version last
// read, calls back to read the file again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "schedule_manager/schedule_file.h"

namespace qo {

inline constexpr std::chrono::milliseconds kScheduleWatchInterval{1000};

class ScheduleWatcher {
 public:
  // `reread` reads the file and returns the stamp of the version it read.
  using Reread = std::function<ScheduleFileStamp()>;

  ScheduleWatcher() = default;
  // Stops the thread.
  ~ScheduleWatcher();
  ScheduleWatcher(const ScheduleWatcher&) = delete;
  ScheduleWatcher& operator=(const ScheduleWatcher&) = delete;

  // Starts watching `dir`, counting `seen` as the version already read (once; later calls do
  // nothing).
  void start(std::filesystem::path dir, ScheduleFileStamp seen, Reread reread,
             std::chrono::milliseconds interval = kScheduleWatchInterval);
  // Ends the thread and waits for it: at once while it sleeps, else after the reread it is in.
  // Safe to call more than once.
  void stop();

 private:
  void run(std::filesystem::path dir, ScheduleFileStamp seen, Reread reread,
           std::chrono::milliseconds interval);

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qo
