// One mail account's connection settings, built fresh for every command call or job run.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "records/command_args.h"
#include "records/result.h"

namespace qo {

struct AccountConfig {
  std::string server;  // host name or literal address, without a port; also the TLS server name
  std::string user;    // login name; also the user named in the XOAUTH2 response
  std::string pass;    // the password (LOGIN) or the OAuth2 access token (XOAUTH2)
  std::optional<std::string> tenant_id;      // present (even empty): XOAUTH2
  std::optional<std::string> client_id;      // present (even empty): XOAUTH2
  std::optional<std::string> client_secret;  // token requests only
  std::optional<std::string> refresh_token;  // token refresh; marks XOAUTH2 failures
  uint16_t port = 0;
  bool use_ssl = false;  // true: TLS from the first byte

  // LOGIN when both tenant_id and client_id are absent, else AUTHENTICATE XOAUTH2.
  bool uses_xoauth2() const { return tenant_id.has_value() || client_id.has_value(); }
};

// Every reader below takes the same settings, from the keys "server", "port", "user", "pass",
// "useSsl", "tenantId", "clientId", "clientSecret", "refreshToken" (or their prefixed forms).

// The browsing commands' account: reads `server`, `port`, `user`, `pass`, `useSsl`, then the
// optional `tenantId`, `clientId`, `clientSecret`, in that order, stopping at the first failure
// (the error is CommandArgs' text). `refresh_token` stays absent.
Result<AccountConfig> account_from_args(const CommandArgs& args);

// The migration and export commands' account: `prefix` is "source" or "target"; reads
// {prefix}Server, {prefix}Port, {prefix}User, {prefix}Pass, {prefix}Ssl, then the optional
// {prefix}TenantId, {prefix}ClientId, {prefix}ClientSecret, {prefix}RefreshToken, in that order.
Result<AccountConfig> account_from_prefixed_args(const CommandArgs& args, std::string_view prefix);

// A stored account object (a scheduled job's) as account settings: `server`, `user`, `pass` when
// JSON strings (else empty); `port` when a non-negative JSON integer (its low 16 bits; else 993);
// `useSsl` when a JSON boolean (else true); `tenantId`, `clientId`, `clientSecret`, `refreshToken`
// when JSON strings, even empty ones (else absent). Anything but an object gives every fallback.
AccountConfig account_from_stored(const nlohmann::json& config);

}  // namespace qo
