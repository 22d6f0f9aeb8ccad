#include "mime/html_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

// The child of a multithreaded process may run only what cannot wait on a lock another thread held
// at the fork. It runs the parser, which calls nothing but the allocator (whose locks the C library
// takes around fork and releases in the child), and leaves with _exit: no destructor, no atexit
// handler, no stdio buffer of the parent's is touched. Were it ever stuck, the bounded wait ends
// it.

namespace qo {
namespace {

using Clock = std::chrono::steady_clock;

// Output to nowhere, no core dump, and the default action for the signals a fault raises, so that
// no handler of the parent's runs in the child.
void quiet_child() {
  ::prctl(PR_SET_DUMPABLE, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, SIG_DFL);
}

[[noreturn]] void parse_and_exit(std::string_view html, const GumboOptions& options) {
  quiet_child();
  gumbo_parse_with_options(&options, html.data(), html.size());
  ::_exit(0);
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long>(left.count(), 0));
}

// Waits until `pid` has ended or `deadline` passed; true when it ended (it is not reaped yet).
bool ended_by(pid_t pid, Clock::time_point deadline) {
  if (int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, remaining_ms(deadline))) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    return ready > 0;
  }
  // No process descriptors (an old kernel): look again and again, less often as time goes on.
  siginfo_t info{};
  for (auto pause = std::chrono::microseconds(20); Clock::now() < deadline;
       pause = std::min(pause * 2, std::chrono::microseconds(5000))) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

// Reaps `pid`, killed first when it has not ended; true when it exited with 0.
bool reaped_clean(pid_t pid, bool ended) {
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool html_parse_survives(std::string_view html, const GumboOptions& options) {
  const Clock::time_point deadline = Clock::now() + kHtmlProbeTime;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) parse_and_exit(html, options);
  return reaped_clean(pid, ended_by(pid, deadline));
}

}  // namespace qo
