// The three OAuth2 token requests against Google, the Microsoft identity platform and Zoho. Each
// makes one new HTTP request (nothing is cached or retried) and blocks until it is answered.
// No token, secret or code ever appears in an error text or a log line.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/shared_state.h"
#include "imap_service/account_config.h"
#include "records/result.h"

namespace qo {

struct OAuthCodeExchange {
  std::string provider;  // "office365": Microsoft; "zoho:{region}[:...]": Zoho; else Google
  std::string code;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string redirect_uri;
  std::optional<std::string> tenant_id;  // Microsoft tenant; "common" when absent
};

// Authorization-code grant. Answers the token endpoint's JSON document whatever the HTTP status
// (an error document with "error" is a successful answer). Errors: the HTTP helper's texts,
// "Unsupported Zoho region: {region}".
Result<nlohmann::json> exchange_oauth_token(const OAuthCodeExchange& request);

// Refresh-token grant for the provider of `account.server`. On success the new access token
// replaces `account.pass` and is returned; on any failure `account` is unchanged. Errors in check
// order: "Client ID missing", "Refresh Token missing", "Unsupported Zoho region: {region}", the
// HTTP helper's texts, "Failed to refresh token: {body}", "No access_token in refresh response".
// A Stopped `stop` ends the request at once (the HTTP helper's "Request cancelled").
Result<std::string> refresh_access_token(AccountConfig& account,
                                         std::shared_ptr<ControlByte> stop = nullptr);

// Client-credentials grant of the account's Microsoft tenant, for an app-only token of Microsoft
// Graph (scope "https://graph.microsoft.com/.default"). `account` is not changed. Errors in check
// order: "Tenant ID missing", "Client ID missing", "Client Secret missing", the HTTP helper's
// texts, "Failed to fetch token: {body}", "No access_token in response". A Stopped `stop` ends
// the request at once (the HTTP helper's "Request cancelled").
Result<std::string> fetch_client_credentials_token(const AccountConfig& account,
                                                   std::shared_ptr<ControlByte> stop = nullptr);

// The Graph scope asked for by fetch_client_credentials_token.
inline constexpr const char* kGraphDefaultScope = "https://graph.microsoft.com/.default";

}  // namespace qo
