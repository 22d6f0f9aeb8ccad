#include "app_shell/platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace qo {

Status spawn_detached(const std::vector<std::string>& argv) { return spawn_detached(argv, {}); }

Status spawn_detached(const std::vector<std::string>& argv, std::function<void(int)> on_exit) {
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
  std::thread([pid, on_exit = std::move(on_exit)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (on_exit) on_exit(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }).detach();
  return {};
}

bool url_allowed_for_pages(const std::string& url) {
  for (const char* prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace qo
