/*
 * Supplies the provider base URLs and small helpers for Zoho regions and server names. current()
 * starts from defaults() and passes each environment variable through apply_override. That step
 * trims trailing slashes and keeps the default unless acceptable_base_url accepts the value.
 * zoho_url fills in "{region}" only after the region has been checked against a fixed list.
 */
#include "imap_service/endpoints.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "core/log.h"
#include "imap_service/http_client.h"

namespace qo {
namespace {

constexpr std::string_view kLogTarget = "quorvane_ostrevan::endpoints";

bool is_loopback_host(std::string_view host) {
  // Only these exact spellings count; "LOCALHOST", or "::1" without brackets, does not.
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  int digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0 || digits > 3) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0 && digits <= 3;
}

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void apply_override(const char* variable, std::string& field) {
  const char* value = std::getenv(variable);
  // An unset or empty variable keeps the default without a warning.
  if (!value || !*value) return;
  std::string url = without_trailing_slash(value);
  // Checked after trimming, so the value that is checked is the value that is stored.
  if (!acceptable_base_url(url)) {
    log_warn(kLogTarget, fmt::format("{} ignored: only https, or http to a loopback address, is "
                                     "accepted",
                                     variable));
    return;
  }
  field = url;
}

}  // namespace

Endpoints Endpoints::defaults() {
  Endpoints e;
  e.google_oauth = "https://oauth2.googleapis.com";
  e.microsoft_login = "https://login.microsoftonline.com";
  e.zoho_accounts = "https://accounts.zoho.{region}";
  e.microsoft_graph = "https://graph.microsoft.com";
  e.google_calendar = "https://www.googleapis.com";
  e.google_people = "https://people.googleapis.com";
  e.google_tasks = "https://tasks.googleapis.com";
  e.zoho_contacts = "https://contacts.zoho.{region}";
  e.zoho_calendar = "https://calendar.zoho.{region}";
  return e;
}

Endpoints Endpoints::current() {
  Endpoints e = defaults();
  apply_override("QO_GOOGLE_OAUTH_BASE_URL", e.google_oauth);
  apply_override("QO_MICROSOFT_LOGIN_BASE_URL", e.microsoft_login);
  apply_override("QO_ZOHO_ACCOUNTS_BASE_URL", e.zoho_accounts);
  apply_override("QO_MICROSOFT_GRAPH_BASE_URL", e.microsoft_graph);
  apply_override("QO_GOOGLE_CALENDAR_BASE_URL", e.google_calendar);
  apply_override("QO_GOOGLE_PEOPLE_BASE_URL", e.google_people);
  apply_override("QO_GOOGLE_TASKS_BASE_URL", e.google_tasks);
  apply_override("QO_ZOHO_CONTACTS_BASE_URL", e.zoho_contacts);
  apply_override("QO_ZOHO_CALENDAR_BASE_URL", e.zoho_calendar);
  return e;
}

bool acceptable_base_url(std::string_view url) {
  // Only scheme://authority[/path]: no query or fragment in a base.
  if (url.find_first_of("?#") != std::string_view::npos) return false;
  // A space, a control character or DEL anywhere rejects the URL.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  // Only the scheme and host of the parsed origin are used here.
  http::Origin o = http::origin_of(url);
  if (o.scheme == "https") return true;
  // The host may hold "{region}" only in https URLs' defaults; for http it must be loopback.
  return o.scheme == "http" && is_loopback_host(o.host);
}

bool is_supported_zoho_region(std::string_view region) {
  static constexpr std::array<std::string_view, 6> kRegions = {"com",    "eu",     "in",
                                                               "com.cn", "com.au", "jp"};
  for (auto r : kRegions)
    if (r == region) return true;
  return false;
}

Result<std::string> zoho_url(const std::string& base, std::string_view region) {
  if (!is_supported_zoho_region(region))
    return err(fmt::format("Unsupported Zoho region: {}", region));
  std::string out = base;
  constexpr std::string_view kPlaceholder = "{region}";
  for (auto pos = out.find(kPlaceholder); pos != std::string::npos;
       pos = out.find(kPlaceholder, pos + region.size()))
    out.replace(pos, kPlaceholder.size(), region);
  return out;
}

bool is_microsoft_server(std::string_view server) {
  return server.find("outlook") != std::string_view::npos ||
         server.find("office365") != std::string_view::npos;
}

bool is_zoho_server(std::string_view server) {
  return server.find("zoho") != std::string_view::npos;
}

std::string zoho_region_of_server(std::string_view server) {
  // rfind picks the last "zoho.": "imap.zoho.eu" gives "eu" and "imappro.zoho.com" gives "com".
  auto pos = server.rfind("zoho.");
  if (pos == std::string_view::npos) return std::string(server);
  return std::string(server.substr(pos + 5));
}

}  // namespace qo
