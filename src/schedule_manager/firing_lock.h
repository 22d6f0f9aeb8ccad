// Which running instance of the program fires the stored jobs: the one holding an exclusive lock
// (flock) on "firing.lock" in the schedule folder. Two instances started side by side (the
// single-instance socket could not be made, say) would otherwise both run every job at its time.
// The lock is the system's: it ends with the process that holds it, however that process ends.
#pragma once

#include <filesystem>
#include <mutex>

namespace qo {

inline constexpr char kFiringLockName[] = "firing.lock";

class FiringLock {
 public:
  explicit FiringLock(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Lets the lock go.
  ~FiringLock();
  FiringLock(const FiringLock&) = delete;
  FiringLock& operator=(const FiringLock&) = delete;

  // True when this instance holds the lock, taking it now when no other instance does (the file
  // is made when missing, the folder is not). Safe from any thread.
  bool hold();

 private:
  const std::filesystem::path dir_;
  std::mutex mu_;
  int fd_ = -1;  // open while held
};

}  // namespace qo
