/*
 * Plain and TLS byte streams over non-blocking socket calls, the OpenSSL connector that makes the
 * handshake, and the interrupter that shuts a socket down from another thread. Each read or write
 * first checks the interrupter and the stream's time limit, then tries the call, and on EAGAIN (or
 * OpenSSL's want-read/want-write) polls until wait_end, the earlier of the idle limit and the time
 * limit, then tries again. Failures that follow the socket's end are checked against the
 * interrupter, so an interrupt is reported as kInterruptedText rather than as end of data or an OS
 * error. Streams attach their descriptor to the interrupter when made and detach it before closing
 * it.
 */
#include "imap_service/imap_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

namespace qo {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string os_error(int e) { return std::strerror(e); }

// "120", "1.5", "0.25": whole seconds bare, fractions without trailing zeros.
std::string seconds_text(milliseconds limit) {
  // Negative limits count as zero. Adding 1000 keeps the fraction's leading zeros: 1500 ms gives
  // "1" and "1500" -> "500" -> "5", so "1.5"; 5 ms gives "1005" -> "005", so "0.005"; 250 ms gives
  // "0.25".
  long long ms = std::max<long long>(limit.count(), 0);
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  return text;
}

// Each command leaves in one write and waits for its answer; Nagle's delay would hold the small
// writes (a command after a literal, the line end after a message) for the peer's delayed ACK.
void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

enum class Wait { Ready, TimedOut, Failed };

// Waits until `fd` is ready for `events` (or has an error or hang-up to report) until `deadline`.
// Failed leaves errno set.
Wait wait_until(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounding up keeps a deadline 0.3 ms away from counting as passed, which would time out early
    // or make a zero-length poll.
    auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::TimedOut;
    pollfd p{fd, events, 0};
    // Each poll lasts at most 60 s, which also keeps the value inside an int; the loop then
    // recomputes what is left, so poll's own time-out (rc 0) and EINTR simply go around again.
    int timeout = static_cast<int>(std::min<long long>(left.count(), 60000));
    int rc = ::poll(&p, 1, timeout);
    // revents are not checked, so an error or hang-up also counts as Ready; the following recv or
    // send then reports it.
    if (rc > 0) return Wait::Ready;
    if (rc < 0 && errno != EINTR) return Wait::Failed;
  }
}

// The text of a wait that ended without the socket getting ready.
std::string wait_error(Wait w, short events, milliseconds idle) {
  // Must run right after wait_until, while errno is still poll's.
  if (w == Wait::Failed) return os_error(errno);
  return events == POLLIN ? read_timeout_text(idle) : write_timeout_text(idle);
}

class PlainStream final : public ImapStream {
 public:
  PlainStream(int fd, milliseconds idle, std::shared_ptr<ImapInterrupter> shared)
      : ImapStream(std::move(shared)), fd_(fd), idle_(idle) {
    set_nodelay(fd_);
    interrupter()->attach(fd_);
  }
  ~PlainStream() override { close(); }

  Result<size_t> read_some(std::span<char> buf) override {
    if (fd_ < 0) return err("Connection Lost");
    for (;;) {
      if (interrupter()->interrupted()) return err(kInterruptedText);
      if (past_time_limit()) return err(time_limit_error());
      // MSG_DONTWAIT makes this one call non-blocking even on a blocking descriptor, so the
      // bounded poll below is the only place a read waits.
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      // 0 is the peer's end of data; it may also come from the interrupter's shutdown, which
      // ended() reports instead.
      if (n == 0) return ended(Result<size_t>(size_t{0}));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ended(err(os_error(errno)));
      // After a successful wait the loop checks the interrupter and time limit again before the
      // next recv.
      Wait w = wait_until(fd_, POLLIN, wait_end(idle_));
      if (w != Wait::Ready) return ended(err(failed_wait(w, POLLIN)));
    }
  }

  Status write_all(std::span<const std::string_view> pieces) override {
    if (fd_ < 0) return err("Connection Lost");
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (auto p : pieces)
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    size_t first = 0;
    while (first < iov.size()) {
      if (interrupter()->interrupted()) return err(kInterruptedText);
      if (past_time_limit()) return err(time_limit_error());
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      // At most IOV_MAX pieces go in one call; the rest follow in later rounds.
      msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ended(err(os_error(errno)));
        Wait w = wait_until(fd_, POLLOUT, wait_end(idle_));
        if (w != Wait::Ready) return ended(err(failed_wait(w, POLLOUT)));
        continue;
      }
      size_t left = static_cast<size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (left > 0) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return {};
  }

  void close() override {
    if (fd_ >= 0) {
      interrupter()->detach();
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  // An interrupt shows as an end of data or a socket error: report it as what it is.
  template <class R>
  R ended(R r) {
    // A shutdown by the interrupter makes recv return 0 or fail; reporting the interrupt keeps
    // callers from treating it as a normal close.
    if (interrupter()->interrupted()) return err(kInterruptedText);
    return r;
  }
  std::string failed_wait(Wait w, short events) const {
    // wait_end may stop a wait at the time limit rather than after idle; such a time-out is
    // reported with the time-limit text.
    if (w == Wait::TimedOut && past_time_limit()) return time_limit_error();
    return wait_error(w, events, idle_);
  }

  int fd_;
  milliseconds idle_;
};

std::string tls_error_text(const char* fallback) {
  // Takes the earliest queued error and clears the rest, so a later call's check is not misled by
  // leftovers.
  unsigned long e = ERR_get_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  // "error:0A000086:SSL routines::certificate verify failed" -> keep the readable reason.
  const char* reason = ERR_reason_error_string(e);
  return reason ? std::string(reason) : std::string(buf);
}

// Runs one OpenSSL call on a non-blocking socket until it succeeds, waiting (until `deadline`) on
// the socket whenever OpenSSL wants to read or write. Returns the call's SSL_get_error code when it
// fails for another reason (0 on success); `waited` holds the text of a wait that failed.
template <class Op>
int run_tls(SSL* ssl, int fd, Op op, Clock::time_point deadline, milliseconds idle,
            std::string& waited) {
  for (;;) {
    // Clearing the error queue and errno first lets SSL_get_error and the caller's ERR_peek_error
    // and errno checks see only this call's outcome.
    ERR_clear_error();
    errno = 0;
    if (op() == 1) return 0;
    int e = SSL_get_error(ssl, 0);
    // Only want-read and want-write are waited on; any other code goes back to the caller.
    short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return e;
    Wait w = wait_until(fd, events, deadline);
    if (w != Wait::Ready) {
      waited = wait_error(w, events, idle);
      // A failed wait is reported as SSL_ERROR_SYSCALL with `waited` set; callers check `waited`
      // before looking at the code.
      return SSL_ERROR_SYSCALL;
    }
  }
}

class TlsStream final : public ImapStream {
 public:
  TlsStream(SSL* ssl, int fd, milliseconds idle, std::shared_ptr<ImapInterrupter> shared)
      : ImapStream(std::move(shared)), ssl_(ssl), fd_(fd), idle_(idle) {
    interrupter()->attach(fd_);
  }
  ~TlsStream() override { close(); }

  Result<size_t> read_some(std::span<char> buf) override {
    if (!ssl_) return err("Connection Lost");
    if (interrupter()->interrupted()) return err(kInterruptedText);
    if (past_time_limit()) return err(time_limit_error());
    size_t got = 0;
    std::string waited;
    // OpenSSL answers from the bytes it already holds before it asks for the socket again.
    int e = run_tls(
        ssl_, fd_, [&] { return SSL_read_ex(ssl_, buf.data(), buf.size(), &got); }, wait_end(idle_),
        idle_, waited);
    if (e == 0) return got;
    if (interrupter()->interrupted()) return err(kInterruptedText);
    // The wait failed or timed out; if the time limit is what cut it short, that text wins.
    if (!waited.empty()) return err(past_time_limit() ? time_limit_error() : std::move(waited));
    // The peer's close_notify is an orderly end of data.
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (e == SSL_ERROR_SYSCALL) {
      if (ERR_peek_error() == 0) {
        // An empty error queue with errno 0 on SSL_ERROR_SYSCALL means the peer closed the socket
        // without close_notify, also read as end of data.
        if (errno == 0) return size_t{0};  // closed without close_notify
        return err(os_error(errno));
      }
    }
    // OpenSSL 3 reports a close without close_notify as "unexpected eof while reading".
    unsigned long code = ERR_peek_error();
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return size_t{0};
    }
    return err(tls_error_text("TLS read failed"));
  }

  Status write_all(std::span<const std::string_view> pieces) override {
    if (!ssl_) return err("Connection Lost");
    size_t total = 0;
    for (auto p : pieces) total += p.size();
    // Several small pieces are joined so they leave in one SSL_write; 16384 bytes is the largest
    // TLS record payload. Larger writes go piece by piece.
    if (total <= 16384 && pieces.size() > 1) {
      std::string joined;
      joined.reserve(total);
      for (auto p : pieces) joined.append(p);
      return write_one(joined);
    }
    for (auto p : pieces) {
      auto s = write_one(p);
      if (!s) return s;
    }
    return {};
  }

  void close() override {
    if (ssl_) {
      // SSL_free does not close the descriptor given by SSL_set_fd, so it is detached and closed
      // separately below.
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) {
      interrupter()->detach();
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  Status write_one(std::string_view p) {
    while (!p.empty()) {
      if (interrupter()->interrupted()) return err(kInterruptedText);
      if (past_time_limit()) return err(time_limit_error());
      size_t n = 0;
      std::string waited;
      // A retried SSL_write must repeat the same arguments: `p` moves only after a success.
      int e = run_tls(
          ssl_, fd_, [&] { return SSL_write_ex(ssl_, p.data(), p.size(), &n); }, wait_end(idle_),
          idle_, waited);
      if (e != 0) {
        if (interrupter()->interrupted()) return err(kInterruptedText);
        if (!waited.empty()) return err(past_time_limit() ? time_limit_error() : std::move(waited));
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
          return err(errno ? os_error(errno) : std::string("Connection Lost"));
        return err(tls_error_text("TLS write failed"));
      }
      // `p` advances only after run_tls reports success, so any retry repeats the same buffer and
      // length.
      p.remove_prefix(n);
    }
    return {};
  }

  SSL* ssl_;
  int fd_;
  milliseconds idle_;
};

bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  // A literal address is checked against the certificate's IP entries; anything else is treated as
  // a host name.
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

class OpenSslConnector final : public TlsConnector {
 public:
  explicit OpenSslConnector(SSL_CTX* ctx) : ctx_(ctx) {}
  ~OpenSslConnector() override { SSL_CTX_free(ctx_); }

  Result<std::unique_ptr<ImapStream>> connect(
      int fd, const std::string& host, milliseconds idle,
      std::shared_ptr<ImapInterrupter> interrupter) override {
    // A caller that gives no interrupter still gets one, which becomes the stream's.
    if (!interrupter) interrupter = std::make_shared<ImapInterrupter>();
    set_nodelay(fd);
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) {
      ::close(fd);
      return err(tls_error_text("cannot create TLS session"));
    }
    // An interrupt shuts the socket down, which ends the handshake's wait.
    interrupter->attach(fd);
    auto fail = [&](std::string text) -> Result<std::unique_ptr<ImapStream>> {
      // Detaching before ::close keeps a later interrupt from shutting down a reused descriptor
      // number.
      interrupter->detach();
      SSL_free(ssl);
      ::close(fd);
      return err(interrupter->interrupted() ? std::string(kInterruptedText) : std::move(text));
    };
    // Non-blocking from here on: every wait is a poll with a limit.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(os_error(errno));
    SSL_set_fd(ssl, fd);
    if (is_ip_literal(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
        return fail(tls_error_text("cannot set the expected address"));
    } else {
      // SNI tells the server which certificate to present; SSL_set1_host makes verification check
      // that name.
      if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
        return fail(tls_error_text("cannot set the server name"));
    }
    std::string waited;
    int e = run_tls(
        ssl, fd, [&] { return SSL_connect(ssl); }, Clock::now() + idle, idle, waited);
    if (e != 0) {
      if (!waited.empty()) return fail(std::move(waited));
      // The verification result is checked first, so a rejected certificate gets its specific
      // reason rather than a generic handshake error.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return fail(std::string("certificate verify failed: ") +
                    X509_verify_cert_error_string(verify));
      }
      // errno is saved because tls_error_text calls into OpenSSL before it is used.
      int saved = errno;
      std::string text = tls_error_text("");
      if (text.empty())
        text = saved ? os_error(saved) : std::string("connection closed during handshake");
      return fail(std::move(text));
    }
    // An interrupt can land just after the handshake succeeded; without this check the stream
    // would start on a shut-down socket.
    if (interrupter->interrupted()) return fail(kInterruptedText);
    return std::unique_ptr<ImapStream>(
        std::make_unique<TlsStream>(ssl, fd, idle, std::move(interrupter)));
  }

 private:
  SSL_CTX* ctx_;
};

}  // namespace

std::string read_timeout_text(milliseconds limit) {
  return "Connection timed out: no data from the server for " + seconds_text(limit) + " s";
}

std::string time_limit_text(milliseconds limit) {
  return "Connection timed out: the command did not finish within " + seconds_text(limit) + " s";
}

std::string write_timeout_text(milliseconds limit) {
  return "Connection timed out: the server accepted no data for " + seconds_text(limit) + " s";
}

void ImapInterrupter::interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  // The mutex orders this against attach and detach, so shutdown only reaches a descriptor that is
  // still attached.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool ImapInterrupter::interrupted() const {
  std::lock_guard lock(mu_);
  return interrupted_;
}

void ImapInterrupter::attach(int fd) {
  std::lock_guard lock(mu_);
  fd_ = fd;
  // An interrupt that came before the socket was attached takes effect here at once.
  if (interrupted_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void ImapInterrupter::detach() {
  std::lock_guard lock(mu_);
  fd_ = -1;
}

std::unique_ptr<ImapStream> make_plain_stream(int fd, milliseconds idle,
                                              std::shared_ptr<ImapInterrupter> interrupter) {
  return std::make_unique<PlainStream>(fd, idle, std::move(interrupter));
}

Result<std::unique_ptr<TlsConnector>> make_tls_connector() {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return err(tls_error_text("cannot create TLS context"));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx) != 1) {
    std::string text = tls_error_text("cannot configure TLS context");
    SSL_CTX_free(ctx);
    return err(std::move(text));
  }
  // With SSL_VERIFY_PEER and no callback, a certificate that fails verification aborts the
  // handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  return std::unique_ptr<TlsConnector>(std::make_unique<OpenSslConnector>(ctx));
}

void ignore_sigpipe() {
  static std::once_flag once;
  // call_once keeps concurrent or repeated callers from installing the handler more than once.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace qo
