#include "app_shell/platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "app_shell/app_config.h"
#include "records/log.h"

namespace qo {
namespace {

constexpr size_t kMaxMessage = 1 << 20;

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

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
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return {};
  }
  return dir / "instance.sock";
}

bool forward_to_running_instance(const std::filesystem::path& socket_path,
                                 const std::vector<std::string>& args) {
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // The listener must belong to this user too, or the arguments (links carrying codes) stay here.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(fd);
    return false;
  }
  nlohmann::json list = args;
  bool ok = send_all(fd, list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  ::shutdown(fd, SHUT_WR);
  // Wait for the listener to confirm with one byte, so the message is read before we go.
  char ack = 0;
  pollfd p{fd, POLLIN, 0};
  if (ok && ::poll(&p, 1, 5000) == 1) ok = ::recv(fd, &ack, 1, 0) == 1;
  ::close(fd);
  return ok;
}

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
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno == EADDRINUSE) {
    // Nobody answers there (checked by the caller): a stale socket of an ended instance.
    ::unlink(socket_path.c_str());
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ::umask(old);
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
  im.thread = std::thread([s = server.get()] { s->serve(); });
  return server;
}

void InstanceServer::serve() {
  Impl& im = *impl_;
  for (;;) {
    pollfd fds[2] = {{im.listen_fd, POLLIN, 0}, {im.wake[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int c = ::accept4(im.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      log_warn(config::kLogTarget, "refused a single-instance peer of another user");
      ::close(c);
      continue;
    }
    std::string data;
    char buf[4096];
    bool too_big = false;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;  // a silent peer cannot hold the listener
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > kMaxMessage) {
        too_big = true;
        break;
      }
    }
    std::vector<std::string> args;
    bool valid = false;
    if (!too_big) {
      auto j = nlohmann::json::parse(data, nullptr, false);
      if (j.is_array()) {
        valid = true;
        for (const auto& a : j) {
          if (!a.is_string()) {
            valid = false;
            break;
          }
          args.push_back(a.get<std::string>());
        }
      }
    }
    if (valid) {
      send_all(c, "1");
      ::close(c);
      im.on_args(std::move(args));
    } else {
      ::close(c);
    }
  }
}

InstanceServer::~InstanceServer() {
  if (!impl_) return;
  if (impl_->wake[1] >= 0) {
    char b = 0;
    (void)!::write(impl_->wake[1], &b, 1);
  }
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
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lock_fd};
  if (forward_to_running_instance(socket_path, args)) {
    claim.forwarded = true;
    return claim;
  }
  auto server = InstanceServer::start(socket_path, std::move(on_args));
  if (!server) return std::move(server).take_error();
  claim.server = std::move(*server);
  return claim;
}

}  // namespace qo
