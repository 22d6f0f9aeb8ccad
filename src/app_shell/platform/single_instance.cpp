/*
 * Keeps one running instance per user through a Unix socket. A later launch connects, sends its
 * arguments as a JSON array of strings and counts them forwarded only after the byte '1' comes
 * back. claim_single_instance serialises launches with a flock on "<socket>.lock", tries
 * forwarding first, and starts an InstanceServer when nobody listens. The server's thread accepts
 * each connection, checks the peer's uid, reads and parses the message, acknowledges it, then
 * passes the arguments to on_args. Waits are bounded by kForwardWaitSeconds and messages by
 * kMaxForwardedBytes.
 */
#include "app_shell/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app_shell/app_config.h"
#include "core/log.h"
#include "records/json_reader.h"

namespace qo {
namespace {

using Clock = std::chrono::steady_clock;

// How long a launch waits for another launch that holds the lock.
constexpr std::chrono::seconds kClaimWait{10};

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // The path must leave room for the terminating NUL, which the zeroed struct supplies.
  if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

Clock::time_point forward_deadline() {
  return Clock::now() + std::chrono::seconds(kForwardWaitSeconds);
}

// Waits until `fd` is ready for `events` or `deadline` passes; false when it passed.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so EINTR retries never stretch the deadline. Once
    // the deadline has passed, poll runs with 0 for one last check.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    // poll also counts hang-up and error events, so "ready" can mean the next send or recv fails
    // and reports why.
    return rc == 1;
  }
}

// Sends all of `data` on a non-blocking socket before `deadline`.
bool send_all(int fd, const std::string& data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    // With MSG_NOSIGNAL, a peer that closed gives EPIPE instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, deadline))
      continue;
    // Here errno is the one from send, since a poll that timed out sets none.
    // forward_to_running_instance relies on this to tell a slow peer from a refusing one.
    return false;
  }
  return true;
}

std::string no_answer_text() {
  return "the running instance did not answer within " + std::to_string(kForwardWaitSeconds) + " s";
}

// A connection to whoever listens at the socket: fd set when connected; `nobody` when no one
// listens (no file, or a file without a listener); otherwise the error text.
struct Connection {
  int fd = -1;
  bool nobody = false;
  std::string error;
};

Connection connect_instance(const std::filesystem::path& path, Clock::time_point deadline) {
  Connection out;
  sockaddr_un addr{};
  if (!make_address(path, addr)) {
    out.nobody = true;  // nothing can listen at a path that cannot be an address
    return out;
  }
  // Non-blocking, so connecting to a listener with a full queue fails with EAGAIN instead of
  // hanging.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    out.error =
        "cannot reach the running instance at " + path.string() + ": " + std::strerror(errno);
    return out;
  }
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    // ENOENT means there is no socket file, and ECONNREFUSED means a file without a listener. Both
    // mean nobody is listening.
    if (e == ENOENT || e == ECONNREFUSED) {
      out.nobody = true;
    } else if (e == EAGAIN) {
      // The listener's queue is full: it lives but does not take connections now.
      if (Clock::now() < deadline) {
        // Retried every 20 ms until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      out.error = no_answer_text();
    } else {
      out.error = "cannot reach the running instance at " + path.string() + ": " + std::strerror(e);
    }
    ::close(fd);
    return out;
  }
  out.fd = fd;
  return out;
}

// Whether the peer of a connected socket runs as this user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A failed getsockopt also counts as another user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Reads one forwarded message: the bytes up to the peer's end, within the size and time bounds.
std::optional<std::string> read_message(int fd) {
  // One deadline covers the whole read, so a peer that trickles bytes is dropped too.
  const auto deadline = forward_deadline();
  std::string data;
  char buf[4096];
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;  // a silent peer is dropped
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of stream marks the end of the message; the sender shuts down its write half after
    // sending.
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each append, so at most one buffer beyond the limit is ever held.
    if (data.size() > kMaxForwardedBytes) return std::nullopt;
  }
}

// One non-string element rejects the whole message. "[]" gives an empty list, which is still
// acknowledged and handed on.
std::optional<std::vector<std::string>> read_args(const std::string& data) {
  auto j = parse_json_value(data);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<std::string> args;
  for (const auto& a : *j) {
    if (!a.is_string()) return std::nullopt;
    args.push_back(a.get<std::string>());
  }
  return args;
}

}  // namespace

// With an absolute XDG_RUNTIME_DIR the path is "<runtime>/<identifier>.sock"; otherwise it is
// /tmp/<identifier>-<uid>/instance.sock. The empty path returned on failure is rejected by
// make_address. Then start fails and forwarding reports nobody.
std::filesystem::path instance_socket_path() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt != nullptr && *rt == '/') {
    return std::filesystem::path(rt) / (std::string(config::kIdentifier) + ".sock");
  }
  // No runtime folder: a folder of our own under /tmp, 0700 and owned by us, or nothing.
  std::filesystem::path dir =
      std::filesystem::path("/tmp") /
      (std::string(config::kIdentifier) + "-" + std::to_string(static_cast<unsigned>(::getuid())));
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  // lstat refuses a symlink at that name. mkdir does not change a folder that already exists, so
  // one left with group or other permission bits makes the result empty.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return {};
  }
  return dir / "instance.sock";
}

Result<bool> forward_to_running_instance(const std::filesystem::path& socket_path,
                                         const std::vector<std::string>& args) {
  // One deadline covers connecting, sending and waiting for the acknowledgement.
  const auto deadline = forward_deadline();
  Connection conn = connect_instance(socket_path, deadline);
  // false means nobody listens, so the caller should become the instance.
  if (conn.nobody) return false;
  if (conn.fd < 0) return err(conn.error);
  // Closes the socket on every return below.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{conn.fd};
  // The listener must belong to this user too, or the arguments (links carrying codes) stay here.
  if (!same_user(conn.fd))
    return err("the instance socket " + socket_path.string() + " belongs to another user");
  // Invalid UTF-8 in an argument becomes the replacement character instead of making dump throw.
  const std::string message =
      nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (message.size() > kMaxForwardedBytes) {
    return err("the arguments are too long to hand to the running instance (" +
               std::to_string(message.size()) + " bytes, at most " +
               std::to_string(kMaxForwardedBytes) + ")");
  }
  if (!send_all(conn.fd, message, deadline)) {
    // If the wait ran out, errno still holds EAGAIN from send, which selects the timeout text.
    const bool slow = errno == EAGAIN || errno == EWOULDBLOCK;
    return err(slow ? no_answer_text() : "the running instance refused the arguments");
  }
  ::shutdown(conn.fd, SHUT_WR);
  // The listener confirms with one byte once it has read the whole message.
  if (!wait_ready(conn.fd, POLLIN, deadline)) return err(no_answer_text());
  char ack = 0;
  ssize_t n;
  do {
    n = ::recv(conn.fd, &ack, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A close without a byte (n == 0), an error, or any byte other than '1' counts as a refusal.
  if (n != 1 || ack != '1') return err("the running instance refused the arguments");
  return true;
}

// wake[0] is polled by serve; the destructor writes to wake[1] to stop it.
struct InstanceServer::Impl {
  std::filesystem::path path;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  OnArgs on_args;
  std::thread thread;
};

Result<std::unique_ptr<InstanceServer>> InstanceServer::start(
    const std::filesystem::path& socket_path, OnArgs on_args) {
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) return err("no usable socket path for the single instance");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(std::string("socket: ") + std::strerror(errno));
  // With umask 077 the socket file is created without group or other permissions. The old mask is
  // restored on every path below.
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // EADDRINUSE means the file already exists.
  if (rc != 0 && errno == EADDRINUSE) {
    // Replaced only when nobody listens there: a stale socket of an ended instance.
    Connection probe = connect_instance(socket_path, forward_deadline());
    if (probe.fd >= 0) ::close(probe.fd);
    if (!probe.nobody) {
      ::umask(old);
      ::close(fd);
      return err("another instance listens at " + socket_path.string());
    }
    ::unlink(socket_path.c_str());
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ::umask(old);
  // Backlog of 8 pending connections; a fuller queue gives connecting clients EAGAIN.
  if (rc != 0 || ::listen(fd, 8) != 0) {
    int e = errno;
    ::close(fd);
    return err("cannot listen at " + socket_path.string() + ": " + std::strerror(e));
  }
  std::unique_ptr<InstanceServer> server(new InstanceServer());
  server->impl_ = std::make_unique<Impl>();
  Impl& im = *server->impl_;
  im.path = socket_path;
  im.listen_fd = fd;
  im.on_args = std::move(on_args);
  if (::pipe2(im.wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return err(std::string("pipe: ") + std::strerror(errno));
  }
  // The thread holds a raw pointer to the server; the destructor joins it before the Impl goes
  // away.
  im.thread = std::thread([s = server.get()] { s->serve(); });
  return server;
}

void InstanceServer::serve() {
  Impl& im = *impl_;
  for (;;) {
    pollfd fds[2] = {{im.listen_fd, POLLIN, 0}, {im.wake[0], POLLIN, 0}};
    // Any poll error other than EINTR ends serving for good.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe, including hang-up, stops the loop before another accept.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int c = ::accept4(im.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is retried on the next poll.
    if (c < 0) continue;
    if (!same_user(c)) {
      log_warn(config::kLogTarget, "refused a single-instance peer of another user");
      ::close(c);
      continue;
    }
    std::optional<std::vector<std::string>> args;
    // A malformed, oversized or late message gets no acknowledgement. The client then reports a
    // refusal or a timeout.
    if (auto data = read_message(c)) args = read_args(*data);
    if (args) (void)send_all(c, "1", forward_deadline());
    ::close(c);
    // on_args runs on the server thread after the connection is closed, so the client is not held
    // while it runs. Connections are handled one at a time.
    if (args) im.on_args(std::move(*args));
  }
}

InstanceServer::~InstanceServer() {
  if (!impl_) return;
  // The written byte wakes serve's poll. join then waits for any connection being handled,
  // including its on_args call.
  if (impl_->wake[1] >= 0) {
    char b = 0;
    (void)!::write(impl_->wake[1], &b, 1);
  }
  // After the join the socket file is unlinked, so the next launch finds nobody and can take over.
  if (impl_->thread.joinable()) impl_->thread.join();
  ::close(impl_->listen_fd);
  ::unlink(impl_->path.c_str());
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& socket_path,
                                            const std::vector<std::string>& args,
                                            InstanceServer::OnArgs on_args) {
  InstanceClaim claim;
  // Two launches at the same moment claim one after the other, so only one of them listens.
  std::string lock_path = socket_path.string() + ".lock";
  // If the lock file cannot be opened, the claim goes on without serialising launches.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock_fd};
  if (lock_fd >= 0) {
    const auto until = Clock::now() + kClaimWait;
    // The non-blocking lock is retried every 20 ms up to kClaimWait. It is held until `unlock`
    // closes the fd on return, so forwarding and starting the server both happen under it.
    while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      if (Clock::now() >= until)
        return err("another launch of the program did not finish starting within " +
                   std::to_string(kClaimWait.count()) + " s");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  auto forwarded = forward_to_running_instance(socket_path, args);
  // A reachable listener that refuses, times out or belongs to another user ends the claim with
  // that error.
  if (!forwarded) return std::move(forwarded).take_error();
  if (*forwarded) {
    claim.forwarded = true;
    return claim;
  }
  // A server that cannot start does not fail the claim. Its error text goes into `unguarded` and
  // the program runs without single-instance protection.
  auto server = InstanceServer::start(socket_path, std::move(on_args));
  if (server)
    claim.server = std::move(*server);
  else
    claim.unguarded = server.error();
  return claim;
}

}  // namespace qo
