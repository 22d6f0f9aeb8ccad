#include "cloud_items/virtual_items.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>

#include "cloud_items/item_mime.h"
#include "imap_service/endpoints.h"
#include "imap_service/http_client.h"

namespace qo {
namespace {

using nlohmann::json;

enum class Provider { Graph, Google, Zoho };

Provider provider_of(const AccountConfig& account) {
  if (is_microsoft_server(account.server)) return Provider::Graph;
  if (is_zoho_server(account.server)) return Provider::Zoho;
  return Provider::Google;
}

// One step of a path through a reply: a member name, or the first array element (kFirst).
struct Step {
  std::string_view name;
  bool first = false;
};
constexpr Step kFirst{"", true};

const json* walk(const json& doc, std::initializer_list<Step> path) {
  const json* at = &doc;
  for (const Step& step : path) {
    if (step.first) {
      if (!at->is_array() || at->empty()) return nullptr;
      at = &(*at)[0];
    } else {
      if (!at->is_object()) return nullptr;
      auto it = at->find(step.name);
      if (it == at->end()) return nullptr;
      at = &*it;
    }
  }
  return at;
}

// The JSON string at `path`, or nothing when it is absent or not a string.
std::optional<std::string> text_at(const json& doc, std::initializer_list<Step> path) {
  const json* v = walk(doc, path);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string text_or(const json& doc, std::initializer_list<Step> path, std::string_view fallback) {
  auto v = text_at(doc, path);
  return v ? *v : std::string(fallback);
}

// Leading and trailing Unicode White_Space removed.
std::string trim_unicode_space(std::string_view s) {
  auto space_len_at = [&](size_t i) -> size_t {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
    if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
    if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") ||
        starts("\xe2\x80\xaf") || starts("\xe2\x81\x9f") || starts("\xe3\x80\x80"))
      return 3;
    // U+2000 to U+200A
    if (i + 2 < s.size() && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x8a)
      return 3;
    return 0;
  };
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = space_len_at(begin);
    if (!n) break;
    begin += n;
  }
  // From the end: find the last position that does not start white space.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t n = space_len_at(i);
    if (n) {
      i += n;
    } else {
      // Step over one UTF-8 sequence (or one stray byte).
      unsigned char c = static_cast<unsigned char>(s[i]);
      size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      i = std::min(s.size(), i + len);
      end = i;
    }
  }
  return std::string(s.substr(begin, end - begin));
}

// One kind of Graph/Google listing.
struct Listing {
  std::string url;          // first page, with its query as the provider documents it
  http::Fields query;       // further query parameters (form-encoded)
  std::string_view member;  // array member of the reply
  EmailSummary (*row)(const json& item);
};

EmailSummary graph_calendar_row(const json& it) {
  return {text_or(it, {{"id"}}, ""),
          text_or(it, {{"organizer"}, {"emailAddress"}, {"name"}}, "Unknown"),
          text_or(it, {{"subject"}}, "(No Subject)"), text_or(it, {{"start"}, {"dateTime"}}, ""),
          "0 B"};
}
EmailSummary graph_contact_row(const json& it) {
  return {text_or(it, {{"id"}}, ""),
          text_or(it, {{"emailAddresses"}, kFirst, {"address"}}, "No Email"),
          text_or(it, {{"displayName"}}, "Unnamed"), "", "0 B"};
}
EmailSummary graph_task_row(const json& it) {
  return {text_or(it, {{"id"}}, ""), "To-Do", text_or(it, {{"title"}}, "(No Title)"),
          text_or(it, {{"createdDateTime"}}, ""), "0 B"};
}
EmailSummary graph_note_row(const json& it) {
  return {text_or(it, {{"id"}}, ""), "OneNote", text_or(it, {{"title"}}, "(No Title)"),
          text_or(it, {{"lastModifiedDateTime"}}, ""), "0 B"};
}
EmailSummary google_calendar_row(const json& it) {
  auto date = text_at(it, {{"start"}, {"dateTime"}});
  if (!date) date = text_at(it, {{"start"}, {"date"}});
  return {text_or(it, {{"id"}}, ""), text_or(it, {{"organizer"}, {"email"}}, "Google Calendar"),
          text_or(it, {{"summary"}}, "(No Summary)"), date.value_or(""), "0 B"};
}
EmailSummary google_contact_row(const json& it) {
  return {text_or(it, {{"resourceName"}}, ""),
          text_or(it, {{"emailAddresses"}, kFirst, {"value"}}, "No Email"),
          text_or(it, {{"names"}, kFirst, {"displayName"}}, "Unnamed"), "", "0 B"};
}
EmailSummary google_task_row(const json& it) {
  auto date = text_at(it, {{"due"}});
  if (!date) date = text_at(it, {{"updated"}});
  return {text_or(it, {{"id"}}, ""), "Google Tasks", text_or(it, {{"title"}}, "(No Title)"),
          date.value_or(""), "0 B"};
}

std::optional<Listing> listing_for(Provider provider, std::string_view folder_id,
                                   const Endpoints& e) {
  if (provider == Provider::Graph) {
    const std::string me = e.microsoft_graph + "/v1.0/me";
    if (folder_id == kVirtualCalendar)
      return Listing{
          me + "/events?$select=subject,organizer,start,id", {}, "value", graph_calendar_row};
    if (folder_id == kVirtualContacts)
      return Listing{
          me + "/contacts?$select=displayName,emailAddresses,id", {}, "value", graph_contact_row};
    if (folder_id == kVirtualTasks)
      return Listing{me + "/todo/lists/tasks/tasks?$select=title,createdDateTime,id",
                     {},
                     "value",
                     graph_task_row};
    if (folder_id == kVirtualJournals)
      return Listing{
          me + "/onenote/pages?$select=title,lastModifiedDateTime,id", {}, "value", graph_note_row};
  } else if (provider == Provider::Google) {
    if (folder_id == kVirtualCalendar)
      return Listing{e.google_calendar + "/calendar/v3/calendars/primary/events",
                     {},
                     "items",
                     google_calendar_row};
    if (folder_id == kVirtualContacts)
      return Listing{
          e.google_people + "/v1/people/me/connections?personFields=names,emailAddresses",
          {},
          "connections",
          google_contact_row};
    if (folder_id == kVirtualTasks)
      return Listing{
          e.google_tasks + "/tasks/v1/lists/@default/tasks", {}, "items", google_task_row};
  }
  return std::nullopt;
}

// Graph and Google: one request per page, next pages followed on the same origin only.
Result<std::vector<EmailSummary>> list_paged(Provider provider, const Listing& listing,
                                             const std::string& token,
                                             const std::shared_ptr<ControlByte>& stop) {
  std::vector<EmailSummary> rows;
  const http::Origin home = http::origin_of(listing.url);
  std::string url = listing.url;
  http::Fields query = listing.query;
  std::set<std::string> seen;  // a repeated next page would loop for ever
  while (true) {
    auto reply = http::get(url, token, query, stop);
    if (!reply) return std::move(reply).take_error();
    auto doc = http::json_body(*reply);
    if (!doc) return std::move(doc).take_error();
    const json* items = walk(*doc, {{listing.member}});
    if (!items || !items->is_array()) return rows;
    for (const json& item : *items) rows.push_back(listing.row(item));

    if (provider == Provider::Graph) {
      auto next = text_at(*doc, {{"@odata.nextLink"}});
      if (!next || next->empty()) return rows;
      if (!(http::origin_of(*next) == home))
        return err("Next page link of the provider leads to another server");
      if (!seen.insert(*next).second) return rows;
      url = *next;
      query.clear();
    } else {
      auto next = text_at(*doc, {{"nextPageToken"}});
      if (!next || next->empty()) return rows;
      if (!seen.insert(*next).second) return rows;
      query = listing.query;
      query.emplace_back("pageToken", *next);
    }
  }
}

Result<std::vector<EmailSummary>> list_zoho_contacts(const std::string& base,
                                                     const std::string& token,
                                                     const std::shared_ptr<ControlByte>& stop) {
  auto reply = http::get(base + "/api/v1/contacts", token, {}, stop);
  if (!reply) return std::move(reply).take_error();
  if (!reply->success()) return std::vector<EmailSummary>{};
  auto doc = http::json_body(*reply);
  if (!doc) return std::move(doc).take_error();
  const json* data = walk(*doc, {{"data"}});
  if (!data || !data->is_array()) return err("No contacts found");
  std::vector<EmailSummary> rows;
  size_t i = 0;
  for (const json& c : *data) {
    std::string id = text_or(c, {{"contact_id"}}, "");
    std::string first = text_or(c, {{"first_name"}}, "");
    std::string last = text_or(c, {{"last_name"}}, "");
    std::string email = text_or(c, {{"email"}}, "");
    std::string subject = (!first.empty() || !last.empty()) ? trim_unicode_space(first + " " + last)
                                                            : trim_unicode_space(email);
    rows.push_back({id.empty() ? std::to_string(i) : id, email, subject, "", "Unknown"});
    ++i;
  }
  return rows;
}

Result<std::vector<EmailSummary>> list_zoho_calendar(const std::string& base,
                                                     const std::string& token,
                                                     const std::shared_ptr<ControlByte>& stop) {
  auto reply = http::get(base + "/api/v1/calendars", token, {}, stop);
  if (!reply) return std::move(reply).take_error();
  if (!reply->success()) return std::vector<EmailSummary>{};
  auto doc = http::json_body(*reply);
  if (!doc) return std::move(doc).take_error();
  const json* calendars = walk(*doc, {{"calendars"}});
  if (!calendars || !calendars->is_array()) return err("No calendars found");

  const std::string start = basic_utc_stamp(std::chrono::system_clock::now());
  const std::string end =
      basic_utc_stamp(std::chrono::system_clock::now() + std::chrono::seconds(2'592'000));
  // Written by hand: "start" must come before "end" (json objects would sort the keys).
  const std::string range_text =
      "{\"start\":" + json(start).dump() + ",\"end\":" + json(end).dump() + "}";

  std::vector<EmailSummary> rows;
  for (const json& cal : *calendars) {
    auto uid = text_at(cal, {{"uid"}});
    if (!uid) continue;
    auto events_reply =
        http::get(base + "/api/v1/calendars/" + http::path_segment(*uid) + "/events", token,
                  {{"range", range_text}}, stop);
    // A calendar whose events cannot be read is left out, unless the listing was stopped.
    if (!events_reply && stop && stop->get() == Control::Stopped)
      return std::move(events_reply).take_error();
    if (!events_reply) continue;
    auto events_doc = http::json_body(*events_reply);
    if (!events_doc) continue;
    const json* events = walk(*events_doc, {{"events"}});
    if (!events || !events->is_array()) continue;
    for (const json& ev : *events)
      rows.push_back({text_or(ev, {{"uid"}}, ""), "Zoho Calendar",
                      text_or(ev, {{"title"}}, "No Title"),
                      text_or(ev, {{"dateandtime"}, {"start"}}, ""), "Unknown"});
  }
  return rows;
}

// An item id as URL path segments: Google People resource names keep their "/" between
// segments; every other id is one segment.
std::string id_path(std::string_view id, bool keep_slashes) {
  if (!keep_slashes) return http::path_segment(id);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = id.find('/', start);
    out += http::path_segment(id.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

json details_calendar_graph(const json& d) {
  return {{"description", text_or(d, {{"body"}, {"content"}}, "")},
          {"end", text_or(d, {{"end"}, {"dateTime"}}, "")},
          {"location", text_or(d, {{"location"}, {"displayName"}}, "")},
          {"start", text_or(d, {{"start"}, {"dateTime"}}, "")}};
}
json details_contact_graph(const json& d) {
  auto phone = text_at(d, {{"businessPhones"}, kFirst});
  if (!phone) phone = text_at(d, {{"mobilePhone"}});
  return {{"company", text_or(d, {{"companyName"}}, "")},
          {"jobTitle", text_or(d, {{"jobTitle"}}, "")},
          {"phone", phone.value_or("")},
          {"website", ""}};
}
json details_task_graph(const json& d) {
  return {{"content", text_or(d, {{"body"}, {"content"}}, "")},
          {"due", text_or(d, {{"dueDateTime"}, {"dateTime"}}, "")},
          {"status", text_or(d, {{"status"}}, "")},
          {"title", text_or(d, {{"title"}}, "")}};
}
json details_calendar_google(const json& d) {
  auto when = [&](std::string_view key) {
    auto v = text_at(d, {{key}, {"dateTime"}});
    if (!v) v = text_at(d, {{key}, {"date"}});
    return v.value_or("");
  };
  return {{"description", text_or(d, {{"description"}}, "")},
          {"end", when("end")},
          {"location", text_or(d, {{"location"}}, "")},
          {"start", when("start")}};
}
json details_contact_google(const json& d) {
  return {{"company", text_or(d, {{"organizations"}, kFirst, {"name"}}, "")},
          {"jobTitle", text_or(d, {{"organizations"}, kFirst, {"title"}}, "")},
          {"phone", text_or(d, {{"phoneNumbers"}, kFirst, {"value"}}, "")},
          {"website", ""}};
}
json details_task_google(const json& d) {
  return {{"content", text_or(d, {{"notes"}}, "")},
          {"due", text_or(d, {{"due"}}, "")},
          {"status", text_or(d, {{"status"}}, "")},
          {"title", text_or(d, {{"title"}}, "")}};
}
json details_contact_zoho(const json& d) {
  return {{"company", text_or(d, {{"data"}, kFirst, {"company"}}, "")},
          {"jobTitle", text_or(d, {{"data"}, kFirst, {"job_title"}}, "")},
          {"phone", text_or(d, {{"data"}, kFirst, {"mobile"}}, "")},
          {"website", text_or(d, {{"data"}, kFirst, {"website"}}, "")}};
}

EmailContent content_of(const json& details) {
  EmailContent c;
  c.body_text = details.dump(-1, ' ', false, json::error_handler_t::replace);
  return c;
}

}  // namespace

bool is_virtual_folder_id(std::string_view folder_id) {
  return folder_id.substr(0, 8) == "virtual_";
}

Result<std::vector<EmailSummary>> list_virtual_items(const AccountConfig& account,
                                                     std::string_view folder_id,
                                                     std::shared_ptr<ControlByte> stop) {
  const Provider provider = provider_of(account);
  const Endpoints e = Endpoints::current();
  if (provider == Provider::Zoho) {
    const std::string region = zoho_region_of_server(account.server);
    if (folder_id == kVirtualContacts) {
      auto base = zoho_url(e.zoho_contacts, region);
      if (!base) return std::move(base).take_error();
      return list_zoho_contacts(*base, account.pass, stop);
    }
    if (folder_id == kVirtualCalendar) {
      auto base = zoho_url(e.zoho_calendar, region);
      if (!base) return std::move(base).take_error();
      return list_zoho_calendar(*base, account.pass, stop);
    }
    return std::vector<EmailSummary>{};
  }
  auto listing = listing_for(provider, folder_id, e);
  if (!listing) return std::vector<EmailSummary>{};
  return list_paged(provider, *listing, account.pass, stop);
}

Result<EmailContent> fetch_virtual_item(const AccountConfig& account, std::string_view folder_id,
                                        std::string_view item_id,
                                        std::shared_ptr<ControlByte> stop) {
  const Provider provider = provider_of(account);
  const Endpoints e = Endpoints::current();
  std::string url;
  json (*build)(const json&) = nullptr;
  bool note = false;

  if (provider == Provider::Graph) {
    const std::string base = e.microsoft_graph + "/v1.0/me";
    const std::string id = id_path(item_id, false);
    if (folder_id == kVirtualCalendar) {
      url = base + "/events/" + id;
      build = details_calendar_graph;
    } else if (folder_id == kVirtualContacts) {
      url = base + "/contacts/" + id;
      build = details_contact_graph;
    } else if (folder_id == kVirtualTasks) {
      url = base + "/todo/lists/tasks/tasks/" + id;
      build = details_task_graph;
    } else if (folder_id == kVirtualJournals) {
      url = base + "/onenote/pages/" + id + "/content";
      note = true;
    }
  } else if (provider == Provider::Google) {
    if (folder_id == kVirtualCalendar) {
      url = e.google_calendar + "/calendar/v3/calendars/primary/events/" + id_path(item_id, false);
      build = details_calendar_google;
    } else if (folder_id == kVirtualContacts) {
      url = e.google_people + "/v1/" + id_path(item_id, true) +
            "?personFields=names,emailAddresses,phoneNumbers,organizations";
      build = details_contact_google;
    } else if (folder_id == kVirtualTasks) {
      url = e.google_tasks + "/tasks/v1/lists/@default/tasks/" + id_path(item_id, false);
      build = details_task_google;
    }
  } else {
    if (folder_id == kVirtualCalendar)
      return content_of(json{{"description", "Exported Zoho Calendar Event"},
                             {"event_id", std::string(item_id)}});
    if (folder_id == kVirtualContacts) {
      auto base = zoho_url(e.zoho_contacts, zoho_region_of_server(account.server));
      if (!base) return std::move(base).take_error();
      url = *base + "/api/v1/contacts/" + id_path(item_id, false);
      build = details_contact_zoho;
    }
  }
  if (url.empty()) return content_of(json::object());

  auto reply = http::get(url, account.pass, {}, std::move(stop));
  if (!reply) return std::move(reply).take_error();
  if (note) return content_of(json(http::text_body(*reply)));
  auto doc = http::json_body(*reply);
  if (!doc) return std::move(doc).take_error();
  return content_of(build(*doc));
}

}  // namespace qo
