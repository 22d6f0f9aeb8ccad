// The byte stream under an IMAP client: plain TCP or TLS over TCP, behind one interface.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "records/result.h"

namespace qo {

class ImapStream {
 public:
  virtual ~ImapStream() = default;
  // Reads at least one byte into `buf` (up to its size). 0 means the peer closed the connection.
  // Errors are the OS's or the TLS library's text.
  virtual Result<size_t> read_some(std::span<char> buf) = 0;
  // Writes every piece, in order, as one gathered write where the transport allows it.
  virtual Status write_all(std::span<const std::string_view> pieces) = 0;
  // Closes the connection at once (no goodbye). Idempotent.
  virtual void close() = 0;
};

// A stream over a connected socket (takes the descriptor). Sets TCP_NODELAY.
std::unique_ptr<ImapStream> make_plain_stream(int fd);

// The TLS client settings: system trust store (honours SSL_CERT_FILE / SSL_CERT_DIR), peer
// verified, TLS 1.2 and 1.3 only, no client certificate. Made before any socket is opened.
class TlsConnector {
 public:
  virtual ~TlsConnector() = default;
  // Makes the handshake over a connected socket (takes the descriptor; sets TCP_NODELAY): SNI
  // for names, the host name (or the IP address, for a literal address) checked against the
  // certificate.
  // Error: the TLS library's text (e.g. "certificate verify failed: ...").
  virtual Result<std::unique_ptr<ImapStream>> connect(int fd, const std::string& host) = 0;
};
// Error: the TLS library's text.
Result<std::unique_ptr<TlsConnector>> make_tls_connector();

// Ignores SIGPIPE for the whole process (writes to a closed socket then fail with EPIPE instead of
// ending the program). Called by the connection code; safe to call more than once.
void ignore_sigpipe();

}  // namespace qo
