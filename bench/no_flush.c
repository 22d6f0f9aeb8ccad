/* Preloaded (LD_PRELOAD) into both tools of a benchmark run in which neither may wait on the
 * disk: every call that would wait for data to reach the disk returns at once, as if done. */
#define _GNU_SOURCE
#include <sys/types.h>

int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}

int syncfs(int fd) {
  (void)fd;
  return 0;
}

void sync(void) {}

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  (void)fd;
  (void)offset;
  (void)nbytes;
  (void)flags;
  return 0;
}
