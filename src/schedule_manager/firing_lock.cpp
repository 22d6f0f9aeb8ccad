#include "schedule_manager/firing_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qo {

FiringLock::~FiringLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool FiringLock::hold() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) return true;
  const std::filesystem::path path = dir_ / kFiringLockName;
  // Close-on-exec: a child (the converter) must not keep the lock after this instance ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

}  // namespace qo
