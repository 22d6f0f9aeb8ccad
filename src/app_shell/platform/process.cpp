#include "app_shell/platform/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace qo {

namespace {

// Waits for the program's end and reaps it; returns early, leaving it unreaped, when `stop` is set
// (the application closes and does not wait for the programs it started).
void reap(pid_t pid, ControlByte& stop, const std::function<void(int)>& on_exit) {
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  StopHookRegistration reg = stop.on_stop([wake] {
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
  pollfd fds[2] = {{ended, POLLIN, 0}, {wake, POLLIN, 0}};
  bool stopped = false;
  while (ended >= 0 && wake >= 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    stopped = n > 0 && (fds[1].revents & POLLIN);
    break;
  }
  reg.reset();
  if (ended >= 0) ::close(ended);
  if (wake >= 0) ::close(wake);
  if (stopped) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (on_exit) on_exit(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

Status spawn_detached(TaskRunner& tasks, const std::vector<std::string>& argv,
                      std::function<void(int)> on_exit) {
  if (argv.empty()) return err("nothing to start");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // This process ignores SIGPIPE (socket writes report EPIPE instead); the child starts with
  // the default disposition, as any program expects.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return err("failed to start " + argv[0] + ": " + std::strerror(rc));
  // When the application is already closing, the program runs on unreaped until it ends.
  (void)tasks.start(
      "the reaper of " + argv[0],
      [pid, on_exit = std::move(on_exit)](ControlByte& stop) { reap(pid, stop, on_exit); });
  return {};
}

bool url_allowed_for_pages(const std::string& url) {
  for (const char* prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace qo
