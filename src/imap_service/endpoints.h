// Base URLs of every provider service the program talks to. The defaults are the real hosts; each
// can be overridden by an environment variable (for tests against fake servers):
//
//   QO_GOOGLE_OAUTH_BASE_URL     https://oauth2.googleapis.com      (token path /token)
//   QO_MICROSOFT_LOGIN_BASE_URL  https://login.microsoftonline.com  (/{tenant}/oauth2/v2.0/token)
//   QO_ZOHO_ACCOUNTS_BASE_URL    https://accounts.zoho.{region}     (/oauth/v2/token)
//   QO_MICROSOFT_GRAPH_BASE_URL  https://graph.microsoft.com
//   QO_GOOGLE_CALENDAR_BASE_URL  https://www.googleapis.com
//   QO_GOOGLE_PEOPLE_BASE_URL    https://people.googleapis.com
//   QO_GOOGLE_TASKS_BASE_URL     https://tasks.googleapis.com
//   QO_ZOHO_CONTACTS_BASE_URL    https://contacts.zoho.{region}
//   QO_ZOHO_CALENDAR_BASE_URL    https://calendar.zoho.{region}
//
// An override is honoured only when it is an https URL, or an http URL whose host is a loopback
// address (127.0.0.0/8, [::1], localhost); any other value is ignored (with a log warning) and
// the default stays. A trailing "/" is dropped. The Zoho URLs may hold "{region}", replaced by
// the data-centre region (an override without it serves every region).
//
// Zoho regions are only those the sign-in pages offer: com, eu, in, com.cn, com.au, jp. Any
// other region text is refused with "Unsupported Zoho region: {region}" before a request is made
// (the region comes from outside text and would otherwise choose the host that receives the
// client secret and tokens).
#pragma once

#include <string>
#include <string_view>

#include "records/result.h"

namespace qo {

struct Endpoints {
  std::string google_oauth;
  std::string microsoft_login;
  std::string zoho_accounts;  // holds "{region}"
  std::string microsoft_graph;
  std::string google_calendar;
  std::string google_people;
  std::string google_tasks;
  std::string zoho_contacts;  // holds "{region}"
  std::string zoho_calendar;  // holds "{region}"

  // The real hosts.
  static Endpoints defaults();
  // The defaults with every valid QO_*_BASE_URL override applied; read anew on every call.
  static Endpoints current();
};

// True when `url` may serve as a base URL override (https, or http to a loopback host).
bool acceptable_base_url(std::string_view url);

// True for the Zoho regions the program serves.
bool is_supported_zoho_region(std::string_view region);

// `base` with "{region}" replaced by `region`, or "Unsupported Zoho region: {region}".
Result<std::string> zoho_url(const std::string& base, std::string_view region);

// Provider tests on an account's `server` (plain, case-sensitive substring tests).
bool is_microsoft_server(std::string_view server);  // contains "outlook" or "office365"
bool is_zoho_server(std::string_view server);       // contains "zoho"
// The text after the last "zoho." ("" when `server` ends with it); the whole `server` when it
// holds no "zoho.".
std::string zoho_region_of_server(std::string_view server);

}  // namespace qo
