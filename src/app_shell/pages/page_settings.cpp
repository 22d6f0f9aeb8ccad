/*
 * Builds what the embedded pages learn from the program. page_settings merges compile-time build
 * settings with Endpoints::current() into one JSON object. page_settings_module wraps that object
 * as an ES module. page_content_security_policy derives its connect-src list from the same
 * endpoint table. Both page_settings and the policy read Endpoints::current() anew on each call.
 */
#include "app_shell/pages/page_settings.h"

#include <map>

#include "imap_service/endpoints.h"
#include "imap_service/http_client.h"

namespace qo {
namespace {

// The table is filled from the included name/value list and built once, on first use.
const std::map<std::string, std::string>& build_settings() {
  static const std::map<std::string, std::string> settings = {
#include "page_build_settings.inc"
  };
  return settings;
}

// A name missing from the table yields "", so the pages see an empty text rather than a missing
// key.
std::string setting(const std::string& name) {
  auto it = build_settings().find(name);
  return it == build_settings().end() ? std::string() : it->second;
}

// "scheme://host[:port]" of `url`, the port left out when it is the scheme's default; "" for an
// address that is not http(s).
std::string origin_text(const std::string& url) {
  http::Origin o = http::origin_of(url);
  if (o.scheme.empty()) return {};
  bool default_port =
      (o.scheme == "https" && o.port == "443") || (o.scheme == "http" && o.port == "80");
  return o.scheme + "://" + o.host + (default_port ? "" : ":" + o.port);
}

}  // namespace

nlohmann::json page_settings() {
  // One snapshot of the endpoint table serves every entry below.
  Endpoints e = Endpoints::current();
  return {
      {"maker",
       {{"name", setting("QO_MAKER_NAME")},
        {"website", setting("QO_MAKER_URL")},
        {"blog", setting("QO_MAKER_BLOG_URL")},
        {"supportUrl", setting("QO_MAKER_SUPPORT_URL")},
        {"supportEmail", setting("QO_MAKER_SUPPORT_EMAIL")},
        {"legalNotice", setting("QO_MAKER_LEGAL_NOTICE")}}},
      {"oauth",
       {{"redirectUri", setting("QO_OAUTH_REDIRECT_URI")},
        {"google",
         {{"clientId", setting("QO_OAUTH_GOOGLE_CLIENT_ID")},
          {"clientSecret", setting("QO_OAUTH_GOOGLE_CLIENT_SECRET")}}},
        {"microsoft",
         {{"clientId", setting("QO_OAUTH_MICROSOFT_CLIENT_ID")},
          {"clientSecret", setting("QO_OAUTH_MICROSOFT_CLIENT_SECRET")},
          {"tenantId", setting("QO_OAUTH_MICROSOFT_TENANT_ID")}}},
        {"zoho",
         {{"clientId", setting("QO_OAUTH_ZOHO_CLIENT_ID")},
          {"clientSecret", setting("QO_OAUTH_ZOHO_CLIENT_SECRET")}}}}},
      {"endpoints",
       {{"googleAuthorize", "https://accounts.google.com/o/oauth2/v2/auth"},
        {"googleUserInfo", e.google_calendar + "/oauth2/v2/userinfo"},
        {"microsoftLogin", e.microsoft_login},
        {"microsoftGraph", e.microsoft_graph},
        {"zohoAccounts", e.zoho_accounts}}},
  };
}

std::string page_settings_module(const nlohmann::json& settings) {
  // The dump has no indentation and no forced ASCII escaping. Invalid UTF-8 in a value is replaced
  // instead of making dump throw.
  std::string text = settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string safe;
  for (char c : text) {
    if (c == '<')
      safe += "\\u003c";
    else
      safe += c;
  }
  return "export const settings = Object.freeze(" + safe + ");\n";
}

std::string page_content_security_policy() {
  Endpoints e = Endpoints::current();
  std::string connect = "'self'";
  std::string google = origin_text(e.google_calendar);
  std::string graph = origin_text(e.microsoft_graph);
  if (!google.empty()) connect += " " + google;
  // The Graph origin is added only when it differs from Google's, so two endpoints sharing one
  // origin list it once. An endpoint that is not http(s) adds nothing.
  if (!graph.empty() && graph != google) connect += " " + graph;
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: https: http:; media-src 'self' data: blob:; font-src 'self' "
         "data:; "
         "connect-src " +
         connect +
         "; frame-src 'self' about: data:; object-src 'none'; base-uri 'none'; "
         "form-action 'none'";
}

}  // namespace qo
