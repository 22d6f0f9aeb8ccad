#include "mime/html_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

// The probe is a forked child of a process that may run many threads. It may therefore run only
// what cannot wait on a lock another thread held at the fork: reading and writing its socket, the
// parser, and the allocator (whose locks the C library takes around fork and releases in the
// child). It leaves with _exit: no destructor, atexit handler or stdio buffer of the parent's is
// touched. Were it ever stuck, the bounded wait of each trial ends it.

namespace qo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProbeSocket = 3;  // the probe's end of its socket, the one descriptor it keeps

// What precedes each text on the socket; the probe answers a parsed text with one byte.
struct Request {
  uint64_t size;
  int32_t tab_stop;
  int32_t stop_on_first_error;
  int32_t max_errors;
};
constexpr char kParsed = 1;

// ---- The probe's side ----

bool read_all(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// True when a request begins before the probe has been idle for kHtmlProbeIdleTime.
bool request_comes() {
  pollfd p{kProbeSocket, POLLIN, 0};
  const int idle_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kHtmlProbeIdleTime).count());
  int ready;
  while ((ready = ::poll(&p, 1, idle_ms)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

// Output and input to nowhere, no core dump, the default action for the signals a fault raises
// (no handler of the parent's runs here), and no descriptor but `socket`, moved to kProbeSocket.
void settle_probe(int socket) {
  ::prctl(PR_SET_DUMPABLE, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGPIPE}) ::signal(sig, SIG_DFL);
  if (int null = ::open("/dev/null", O_RDWR); null >= 0)
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
  if (socket != kProbeSocket) ::dup2(socket, kProbeSocket);
  if (::close_range(kProbeSocket + 1, ~0U, 0) != 0)
    for (int fd = kProbeSocket + 1; fd < 65536; ++fd) ::close(fd);
}

[[noreturn]] void serve(int socket) {
  settle_probe(socket);
  std::string html;
  Request request{};
  while (request_comes() &&
         read_all(kProbeSocket, reinterpret_cast<char*>(&request), sizeof request)) {
    html.resize(request.size);
    if (!read_all(kProbeSocket, html.data(), html.size())) break;
    GumboOptions options = kGumboDefaultOptions;
    options.tab_stop = request.tab_stop;
    options.stop_on_first_error = request.stop_on_first_error != 0;
    options.max_errors = request.max_errors;
    gumbo_destroy_output(&options, gumbo_parse_with_options(&options, html.data(), html.size()));
    if (::write(kProbeSocket, &kParsed, 1) != 1) break;
  }
  ::_exit(0);
}

// ---- The parent's side ----

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long>(left.count(), 0));
}

// Whether `fd` is ready for `events` before `deadline`.
bool ready_by(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int ready;
  while ((ready = ::poll(&p, 1, remaining_ms(deadline))) < 0 && errno == EINTR) {
  }
  return ready > 0 && (p.revents & events);
}

bool send_all(int fd, const char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      if (!ready_by(fd, POLLOUT, deadline)) return false;
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

class Probe {
 public:
  bool trial(std::string_view html, const GumboOptions& options) {
    std::lock_guard lock(mu_);
    // A probe that had served before may have ended while idle: a new one tries again.
    if (pid_ > 0 && answered(html, options)) return true;
    stop();
    if (!start()) return false;
    if (answered(html, options)) return true;
    stop();
    return false;
  }

 private:
  bool start() {
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) serve(sockets[1]);
    ::close(sockets[1]);
    if (pid < 0) {
      ::close(sockets[0]);
      return false;
    }
    pid_ = pid;
    fd_ = sockets[0];
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::close(fd_);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    fd_ = -1;
  }

  bool answered(std::string_view html, const GumboOptions& options) {
    const Clock::time_point deadline = Clock::now() + kHtmlProbeTime;
    const Request request{html.size(), options.tab_stop, options.stop_on_first_error ? 1 : 0,
                          options.max_errors};
    char answer = 0;
    return send_all(fd_, reinterpret_cast<const char*>(&request), sizeof request, deadline) &&
           send_all(fd_, html.data(), html.size(), deadline) && ready_by(fd_, POLLIN, deadline) &&
           ::recv(fd_, &answer, 1, MSG_DONTWAIT) == 1 && answer == kParsed;
  }

  std::mutex mu_;
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace

bool html_parse_survives(std::string_view html, const GumboOptions& options) {
  static Probe* probe = new Probe;  // never destroyed: threads may still parse while we exit
  return probe->trial(html, options);
}

}  // namespace qo
