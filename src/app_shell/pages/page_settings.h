// What the pages learn from the program: the module "/app-settings.js", made at each request from
// the build settings and the provider endpoint table, and the content security policy the pages
// are served with.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qo {

// The settings object the pages read (every value a text, "" when the build leaves it empty):
//   {"maker": {"name", "website", "blog", "supportUrl", "supportEmail", "legalNotice"},
//    "oauth": {"redirectUri", "google": {"clientId", "clientSecret"},
//              "microsoft": {"clientId", "clientSecret", "tenantId"},
//              "zoho": {"clientId", "clientSecret"}},
//    "endpoints": {"googleAuthorize", "googleUserInfo", "microsoftLogin", "microsoftGraph",
//                  "zohoAccounts" (holds "{region}")}}
// The endpoints are those of Endpoints::current(), so tests that point the back end at fake
// providers point the pages there too. Google's user-info endpoint is served by the host of the
// Calendar API (www.googleapis.com) and follows that entry of the table.
nlohmann::json page_settings();

// "export const settings = Object.freeze(<settings as JSON>);\n" (JSON text escapes "<", so the
// text is inert wherever it lands).
std::string page_settings_module(const nlohmann::json& settings);

// The policy every page is served with: scripts and styles only from the program itself; the only
// addresses a page may request are its own and the origins of the two provider endpoints it asks
// directly (Google's user info, Microsoft Graph), as Endpoints::current() gives them.
std::string page_content_security_policy();

}  // namespace qo
