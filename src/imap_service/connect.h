// Connection, login and the one compound operation (create a folder) on a mail account.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "core/shared_state.h"
#include "imap_service/account_config.h"
#include "imap_service/imap_client.h"
#include "records/result.h"

namespace qo {

// Settings of one connection: how long any read or write (and the whole TLS handshake) may wait
// without progress, how long the connection may last as a whole from the start of its connect
// (none: as long as it makes progress; past it every read and write fails with time_limit_text),
// the response limits of its client, and a stop signal the connection follows for its whole life:
// once `stop` holds Stopped, the connect, the TLS handshake, the greeting and every later read or
// write end at once with kInterruptedText ("Connection interrupted"), and nothing is connected
// when it already held Stopped.
struct ImapConnectOptions {
  std::chrono::milliseconds idle_limit = kDefaultIdleLimit;
  std::optional<std::chrono::milliseconds> time_limit;
  imap::Limits limits;
  std::shared_ptr<ControlByte> stop;
};

// Resolves `server`:`port`, connects to the first address only (15 s connect time-out), when
// `use_ssl` makes the TLS handshake at once (system trust store, host name checked, SNI,
// TLS 1.2+; bounded by the idle limit as a whole), then reads the server's greeting (see
// ImapClient::read_greeting: a PREAUTH greeting leaves the client logged in). Errors (exact
// texts):
//   "Failed to resolve address {server}:{port}: {resolver text}"
//   "Could not resolve address {server}:{port}"
//   "Failed to build TLS connector: {tls text}"
//   "Failed to connect to {server}:{port}: {socket text}"   ("connection timed out" after 15 s)
//   "TLS handshake failed for {server}: {tls text}"   ({tls text} may be a time-out text:
//       "Connection timed out: no data from the server for {n} s")
//   "Server refused the connection: {server text}"   (a BYE greeting)
//   the client's other greeting errors as they are, e.g.
//       "Connection timed out: no data from the server for {n} s", "Connection Lost"
Result<ImapClient> connect_imap(const AccountConfig& config,
                                const ImapConnectOptions& options = {});

// Logs the client in: nothing at all after a PREAUTH greeting; else LOGIN when tenant_id and
// client_id are both absent, else AUTHENTICATE XOAUTH2 with `pass` as the bearer token. Takes the
// client; returns it logged in, or closes the connection (no LOGOUT) and returns
// "Login failed: {client text}" (so a server announcing LOGINDISABLED gives "Login failed: The
// server does not allow a password login on an unencrypted connection; turn on SSL/TLS", with
// nothing sent), or "OAuth2 Login failed: {client text}" (+ ". Token might be expired." when
// refresh_token is present).
Result<ImapClient> imap_login(ImapClient client, const AccountConfig& config);

// Connects, logs in, sends CREATE `folder` (any CREATE failure is ignored) and LOGOUT (OK or BYE
// is success). Returns a connect/login error unchanged, or the client's LOGOUT error text.
Status create_remote_folder(std::string_view folder, const AccountConfig& config);

}  // namespace qo
