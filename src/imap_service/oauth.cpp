/*
 * Builds each provider's token endpoint and posts the three OAuth2 grant forms to it. Two routes
 * pick the provider: token_url_for_server reads an account's server text, and
 * token_url_for_provider reads the provider name the pages send. Both fall back to Google for
 * anything they don't recognise. The refresh and client-credentials grants take only the access
 * token out of the reply through access_token_of, while the code exchange hands back the whole
 * document. The endpoints are read afresh with Endpoints::current() on each call.
 */
#include "imap_service/oauth.h"

#include <fmt/format.h>

#include "imap_service/endpoints.h"
#include "imap_service/http_client.h"

namespace qo {
namespace {

std::string microsoft_token_url(const Endpoints& e, std::string_view tenant) {
  // The tenant goes through http::path_segment, so tenant "common" gives
  // "{microsoft_login}/common/oauth2/v2.0/token".
  return fmt::format("{}/{}/oauth2/v2.0/token", e.microsoft_login, http::path_segment(tenant));
}

Result<std::string> zoho_token_url(const Endpoints& e, std::string_view region) {
  auto base = zoho_url(e.zoho_accounts, region);
  // An unknown region's error from zoho_url is passed on as it stands.
  if (!base) return std::move(base).take_error();
  return *base + "/oauth/v2/token";
}

std::string google_token_url(const Endpoints& e) { return e.google_oauth + "/token"; }

// The token endpoint for the provider named by an account's server text.
Result<std::string> token_url_for_server(const AccountConfig& account) {
  Endpoints e = Endpoints::current();
  if (is_microsoft_server(account.server))
    return microsoft_token_url(e, account.tenant_id.value_or("common"));
  if (is_zoho_server(account.server))
    return zoho_token_url(e, zoho_region_of_server(account.server));
  return google_token_url(e);
}

// The token endpoint for the provider name the pages send with an authorization code.
Result<std::string> token_url_for_provider(const OAuthCodeExchange& request) {
  Endpoints e = Endpoints::current();
  const std::string& provider = request.provider;
  if (provider == "office365") return microsoft_token_url(e, request.tenant_id.value_or("common"));
  // rfind at position 0 is a prefix test for "zoho:".
  if (provider.rfind("zoho:", 0) == 0) {
    std::string_view region = std::string_view(provider).substr(5);
    // The region is the text between "zoho:" and the next colon: "zoho:eu:x" gives "eu". A bare
    // "zoho:" gives an empty region, which is passed to zoho_url.
    region = region.substr(0, region.find(':'));
    return zoho_token_url(e, region);
  }
  return google_token_url(e);
}

// The access token of a success reply, or nothing.
std::optional<std::string> access_token_of(const nlohmann::json& doc) {
  // A reply that isn't an object, or whose access_token is missing or not a string, gives nothing,
  // and the callers turn that into their own error text.
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("access_token");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<nlohmann::json> exchange_oauth_token(const OAuthCodeExchange& request) {
  auto url = token_url_for_provider(request);
  if (!url) return std::move(url).take_error();
  http::Fields form = {{"client_id", request.client_id},
                       {"code", request.code},
                       {"redirect_uri", request.redirect_uri},
                       {"grant_type", "authorization_code"}};
  // The secret is added only when the request carries one.
  if (request.client_secret) form.emplace_back("client_secret", *request.client_secret);
  auto reply = http::post_form(*url, form);
  if (!reply) return std::move(reply).take_error();
  // The status is not checked, so an error reply's JSON is returned as a success; only a body
  // json_body rejects fails.
  return http::json_body(*reply);
}

Result<std::string> refresh_access_token(AccountConfig& account,
                                         std::shared_ptr<ControlByte> stop) {
  // These checks come before any network request.
  if (!account.client_id) return err("Client ID missing");
  if (!account.refresh_token) return err("Refresh Token missing");
  http::Fields form = {{"client_id", *account.client_id},
                       {"refresh_token", *account.refresh_token},
                       {"grant_type", "refresh_token"}};
  if (account.client_secret) form.emplace_back("client_secret", *account.client_secret);
  auto url = token_url_for_server(account);
  if (!url) return std::move(url).take_error();
  auto reply = http::post_form(*url, form, std::move(stop));
  if (!reply) return std::move(reply).take_error();
  // A non-success status puts the reply's body text into the error.
  if (!reply->success())
    return err(fmt::format("Failed to refresh token: {}", http::text_body(*reply)));
  auto doc = http::json_body(*reply);
  if (!doc) return std::move(doc).take_error();
  auto token = access_token_of(*doc);
  if (!token) return err("No access_token in refresh response");
  // The account is written only after every check has passed, so any failure leaves it as it was.
  account.pass = *token;
  return *token;
}

Result<std::string> fetch_client_credentials_token(const AccountConfig& account,
                                                   std::shared_ptr<ControlByte> stop) {
  if (!account.tenant_id) return err("Tenant ID missing");
  if (!account.client_id) return err("Client ID missing");
  if (!account.client_secret) return err("Client Secret missing");
  http::Fields form = {{"client_id", *account.client_id},
                       {"scope", kGraphDefaultScope},
                       {"client_secret", *account.client_secret},
                       {"grant_type", "client_credentials"}};
  // This always uses the Microsoft endpoint of the account's tenant, whatever `account.server`
  // says.
  auto reply = http::post_form(microsoft_token_url(Endpoints::current(), *account.tenant_id), form,
                               std::move(stop));
  if (!reply) return std::move(reply).take_error();
  if (!reply->success())
    return err(fmt::format("Failed to fetch token: {}", http::text_body(*reply)));
  auto doc = http::json_body(*reply);
  if (!doc) return std::move(doc).take_error();
  auto token = access_token_of(*doc);
  if (!token) return err("No access_token in response");
  return *token;
}

}  // namespace qo
