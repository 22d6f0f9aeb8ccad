/*
 * Opens an IMAP connection in order: resolve, TCP connect with a time-out, optional TLS, then the
 * greeting. It also logs in with LOGIN or XOAUTH2. A shared interrupter is tied to the stop signal
 * before any step and attached to the socket once the socket exists, so a stop at any point shuts
 * the socket and the step in progress reports the interrupted text. The stop-hook registration
 * moves into the client, so it lasts as long as the connection. create_remote_folder chains
 * connect, login, CREATE and LOGOUT.
 */
#include "imap_service/connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qo {

namespace {

// Applies only to the non-blocking connect below, not to later reads or writes.
constexpr int kConnectTimeoutMs = 15000;

// Connects `fd` to `addr`, giving up after the time-out. Returns 0 or an errno value.
int connect_with_timeout(int fd, const sockaddr* addr, socklen_t len) {
  int flags = fcntl(fd, F_GETFL, 0);
  // Non-blocking, so the connect can be waited on with poll under its own time-out.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  int rc = ::connect(fd, addr, len);
  if (rc != 0) {
    // EINPROGRESS means the connect goes on in the background; any other errno is final.
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      rc = ::poll(&p, 1, kConnectTimeoutMs);
      // After a signal, poll waits again with the full 15 s.
      if (rc < 0 && errno == EINTR) continue;
      break;
    }
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
    int so_error = 0;
    socklen_t sl = sizeof so_error;
    // A writable socket only means the attempt ended; SO_ERROR tells whether it succeeded.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &sl) != 0) return errno;
    if (so_error != 0) return so_error;
  }
  // The original blocking flags are restored once the socket is connected.
  if (fcntl(fd, F_SETFL, flags) < 0) return errno;
  return 0;
}

std::string socket_text(int e) {
  // ETIMEDOUT gets a fixed text, whether it comes from poll or from SO_ERROR.
  if (e == ETIMEDOUT) return "connection timed out";
  return std::strerror(e);
}

}  // namespace

Result<ImapClient> connect_imap(const AccountConfig& config, const ImapConnectOptions& options) {
  // The whole-connection time limit counts from here, so resolving and connecting count against
  // it.
  const auto started = std::chrono::steady_clock::now();
  ignore_sigpipe();
  // One interrupter watches the connection from its first step on; the stop hook that calls it
  // goes with the client.
  auto interrupter = std::make_shared<ImapInterrupter>();
  StopHookRegistration stop_hook;
  if (options.stop) stop_hook = options.stop->on_stop([interrupter] { interrupter->interrupt(); });
  // Checked before any network work, so a signal that is already stopped connects nothing.
  if (interrupter->interrupted()) return err(kInterruptedText);
  const std::string port = std::to_string(config.port);
  // The address text is split at its last colon, so a server text that carries its own
  // ":port" does not resolve.
  std::string address = config.server + ":" + port;
  // For an IPv6 literal such as "::1" with port 993, the last colon is the one added here, so host
  // stays "::1" and service is "993".
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  std::string service = address.substr(colon + 1);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the resolver left the reason in errno.
    std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return err("Failed to resolve address " + config.server + ":" + port + ": " + text);
  }
  if (!found) return err("Could not resolve address " + config.server + ":" + port);
  // Only the first address is tried.
  sockaddr_storage addr{};
  socklen_t addr_len = found->ai_addrlen;
  // The first address is copied out so the resolver list can be freed before connecting.
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  int family = found->ai_family;
  freeaddrinfo(found);

  std::unique_ptr<TlsConnector> tls;
  if (config.use_ssl) {
    // The TLS connector is built before the socket, so a failure here leaves no descriptor to
    // close.
    auto c = make_tls_connector();
    if (!c) return err("Failed to build TLS connector: " + c.error());
    tls = std::move(*c);
  }

  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0)
    return err("Failed to connect to " + config.server + ":" + port + ": " + socket_text(errno));
  // An interrupt shuts the socket down, which also ends a connect in progress.
  interrupter->attach(fd);
  int e = connect_with_timeout(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len);
  // An interrupt may make the connect fail or let it finish just before. Either way, the
  // interrupted check decides which message is returned.
  if (e != 0 || interrupter->interrupted()) {
    interrupter->detach();
    ::close(fd);
    if (interrupter->interrupted()) return err(kInterruptedText);
    return err("Failed to connect to " + config.server + ":" + port + ": " + socket_text(e));
  }

  std::unique_ptr<ImapStream> stream;
  if (tls) {
    auto s = tls->connect(fd, config.server, options.idle_limit, interrupter);
    if (!s) {
      if (interrupter->interrupted()) return err(kInterruptedText);
      return err("TLS handshake failed for " + config.server + ": " + s.error());
    }
    stream = std::move(*s);
  } else {
    stream = make_plain_stream(fd, options.idle_limit, interrupter);
  }
  // The limit counts from `started`, before name resolution.
  if (options.time_limit) stream->set_time_limit(*options.time_limit, started);
  ImapClient client(std::move(stream), options.limits);
  // Keeps the stop hook registered for as long as the client lives.
  client.keep(std::move(stop_hook));
  auto greeted = client.read_greeting();
  if (!greeted) return std::move(greeted).take_error();
  return client;
}

Result<ImapClient> imap_login(ImapClient client, const AccountConfig& config) {
  // After a PREAUTH greeting nothing is sent.
  if (client.preauthenticated()) return client;
  if (!config.uses_xoauth2()) {
    auto s = client.login(config.user, config.pass);
    if (!s) {
      client.close();
      return err("Login failed: " + s.error());
    }
    return client;
  }
  auto s = client.authenticate_xoauth2(config.user, config.pass);
  if (!s) {
    client.close();
    std::string text = "OAuth2 Login failed: " + s.error();
    if (config.refresh_token) text += ". Token might be expired.";
    return err(std::move(text));
  }
  return client;
}

Status create_remote_folder(std::string_view folder, const AccountConfig& config) {
  auto connected = connect_imap(config);
  if (!connected) return std::move(connected).take_error();
  auto client = imap_login(std::move(*connected), config);
  if (!client) return std::move(client).take_error();
  // Any CREATE failure is ignored: an existing folder is the usual cause.
  (void)client->create(folder);
  // The result of LOGOUT is the result of the whole call.
  return client->logout();
}

}  // namespace qo
