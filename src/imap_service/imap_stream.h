// The byte stream under an IMAP client: plain TCP or TLS over TCP, behind one interface.
//
// Every wait on the peer is bounded by the stream's idle limit: a read that sees no byte, or a
// write the peer accepts no byte of, for that long fails (exact texts below, {n} being the limit in
// seconds). A stream may also have a time limit as a whole (set_time_limit), which a server that
// keeps sending cannot stretch. A stream can also be shut down from another thread through its
// ImapInterrupter.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/result.h"

namespace qo {

// How long a read or write may wait without progress before it fails.
inline constexpr std::chrono::milliseconds kDefaultIdleLimit{120000};

// The error texts of the waits ({n}: the idle limit in seconds, e.g. "120" or "0.5").
std::string read_timeout_text(std::chrono::milliseconds limit);   // "Connection timed out: no data
                                                                  //  from the server for {n} s"
std::string write_timeout_text(std::chrono::milliseconds limit);  // "Connection timed out: the
                                                                  //  server accepted no data for
                                                                  //  {n} s"
// The error text of a connection whose time limit passed ({n}: the limit in seconds).
std::string time_limit_text(std::chrono::milliseconds limit);  // "Connection timed out: the
                                                               //  command did not finish within
                                                               //  {n} s"
// What a read or write returns once the connection was interrupted.
inline constexpr char kInterruptedText[] = "Connection interrupted";

// Shuts one connection down from any thread. Shared between the stream that owns the socket and
// whoever may need to stop it (e.g. a stop hook): holding one never keeps the socket open, and it
// stays safe to call after the stream (or its client) was closed, moved or destroyed.
class ImapInterrupter {
 public:
  // Marks the connection interrupted and, while its socket is open, shuts the socket down in
  // both directions: a read or write blocked in another thread returns at once with
  // "Connection interrupted", and so does every later read or write. Idempotent; never blocks
  // on I/O.
  void interrupt();
  bool interrupted() const;

  // For streams: the socket to shut down (attach) and its release, called before the descriptor
  // is closed, so an interrupt never reaches a descriptor number reused elsewhere (detach).
  void attach(int fd);
  void detach();

 private:
  mutable std::mutex mu_;
  int fd_ = -1;
  bool interrupted_ = false;
};

class ImapStream {
 public:
  // A stream shut down through `interrupter` (none: an interrupter of its own).
  explicit ImapStream(std::shared_ptr<ImapInterrupter> interrupter = nullptr)
      : interrupter_(interrupter ? std::move(interrupter) : std::make_shared<ImapInterrupter>()) {}
  virtual ~ImapStream() = default;
  // Reads at least one byte into `buf` (up to its size). 0 means the peer closed the connection.
  // Errors: the read time-out text, "Connection interrupted", "Connection Lost" after close(), or
  // the OS's or the TLS library's text.
  virtual Result<size_t> read_some(std::span<char> buf) = 0;
  // Writes every piece, in order, as one gathered write where the transport allows it. Errors: the
  // write time-out text, "Connection interrupted", "Connection Lost", or the OS's or TLS text.
  virtual Status write_all(std::span<const std::string_view> pieces) = 0;
  // Closes the connection at once (no goodbye). Idempotent.
  virtual void close() = 0;

  // The interrupter of this connection (the same object for the stream's whole life).
  const std::shared_ptr<ImapInterrupter>& interrupter() const { return interrupter_; }

  // Limits the connection as a whole, however busy the server keeps it, to `limit` after `from`:
  // after that every read and write fails with time_limit_text(limit), and no wait lasts past it.
  void set_time_limit(std::chrono::milliseconds limit, std::chrono::steady_clock::time_point from) {
    time_limit_ = limit;
    time_limit_end_ = from + limit;
  }

 protected:
  // Whether the time limit (if any) has passed.
  bool past_time_limit() const {
    return time_limit_end_ && std::chrono::steady_clock::now() >= *time_limit_end_;
  }
  // Where a wait beginning now ends: after `idle`, or at the time limit when that comes first.
  std::chrono::steady_clock::time_point wait_end(std::chrono::milliseconds idle) const {
    auto end = std::chrono::steady_clock::now() + idle;
    return time_limit_end_ ? std::min(end, *time_limit_end_) : end;
  }
  std::string time_limit_error() const { return time_limit_text(time_limit_); }

 private:
  std::shared_ptr<ImapInterrupter> interrupter_;
  std::chrono::milliseconds time_limit_{0};
  std::optional<std::chrono::steady_clock::time_point> time_limit_end_;
};

// A stream over a connected socket (takes the descriptor). Sets TCP_NODELAY. `interrupter`: the
// one the stream answers to (e.g. one that already watched the connect); none: its own.
std::unique_ptr<ImapStream> make_plain_stream(
    int fd, std::chrono::milliseconds idle = kDefaultIdleLimit,
    std::shared_ptr<ImapInterrupter> interrupter = nullptr);

// The TLS client settings: system trust store (honours SSL_CERT_FILE / SSL_CERT_DIR), peer
// verified, TLS 1.2 and 1.3 only, no client certificate. Made before any socket is opened.
class TlsConnector {
 public:
  virtual ~TlsConnector() = default;
  // Makes the handshake over a connected socket (takes the descriptor; sets TCP_NODELAY): SNI
  // for names, the host name (or the IP address, for a literal address) checked against the
  // certificate. The whole handshake must end within `idle`; the stream keeps `idle` as its limit.
  // `interrupter` (when given) is attached to the socket from the start of the handshake, which
  // it can end, and becomes the stream's. Errors: the TLS library's text (e.g. "certificate
  // verify failed: ..."), the read or write time-out text, "connection closed during handshake",
  // or kInterruptedText.
  virtual Result<std::unique_ptr<ImapStream>> connect(
      int fd, const std::string& host, std::chrono::milliseconds idle = kDefaultIdleLimit,
      std::shared_ptr<ImapInterrupter> interrupter = nullptr) = 0;
};
// Error: the TLS library's text.
Result<std::unique_ptr<TlsConnector>> make_tls_connector();

// Ignores SIGPIPE for the whole process (writes to a closed socket then fail with EPIPE instead of
// ending the program). Called by the connection code; safe to call more than once.
void ignore_sigpipe();

}  // namespace qo
