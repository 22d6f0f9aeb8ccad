// Connection, login and the one compound operation (create a folder) on a mail account.
#pragma once

#include <string_view>

#include "imap_service/account_config.h"
#include "imap_service/imap_client.h"
#include "records/result.h"

namespace qo {

// Resolves `server`:`port`, connects to the first address only (15 s connect time-out) and, when
// `use_ssl`, makes the TLS handshake at once (system trust store, host name checked, SNI,
// TLS 1.2+). The greeting is not awaited. Errors (exact texts):
//   "Failed to resolve address {server}:{port}: {resolver text}"
//   "Could not resolve address {server}:{port}"
//   "Failed to build TLS connector: {tls text}"
//   "Failed to connect to {server}:{port}: {socket text}"   ("connection timed out" after 15 s)
//   "TLS handshake failed for {server}: {tls text}"
Result<ImapClient> connect_imap(const AccountConfig& config);

// Logs the client in: LOGIN when tenant_id and client_id are both absent, else AUTHENTICATE
// XOAUTH2 with `pass` as the bearer token. Takes the client; returns it logged in, or closes the
// connection (no LOGOUT) and returns "Login failed: {client text}", or
// "OAuth2 Login failed: {client text}" (+ ". Token might be expired." when refresh_token is
// present).
Result<ImapClient> imap_login(ImapClient client, const AccountConfig& config);

// Connects, logs in, sends CREATE `folder` (any CREATE failure is ignored) and LOGOUT (OK or BYE
// is success). Returns a connect/login error unchanged, or the client's LOGOUT error text.
Status create_remote_folder(std::string_view folder, const AccountConfig& config);

}  // namespace qo
