#include "cloud_items/virtual_items.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>

#include "cloud_items/item_mime.h"
#include "cloud_items/item_replies.h"
#include "cloud_items/provider_requests.h"
#include "imap_service/endpoints.h"
#include "imap_service/http_client.h"

namespace qo {
namespace {

using nlohmann::json;

using Provider = ItemProvider;

Provider provider_of(const AccountConfig& account) {
  if (is_microsoft_server(account.server)) return Provider::Graph;
  if (is_zoho_server(account.server)) return Provider::Zoho;
  return Provider::Google;
}

// The first page of one kind of Graph/Google listing, with its query as the provider documents it.
std::optional<std::string> listing_url(Provider provider, std::string_view folder_id,
                                       const Endpoints& e) {
  if (provider == Provider::Graph) {
    const std::string me = e.microsoft_graph + "/v1.0/me";
    if (folder_id == kVirtualCalendar) return me + "/events?$select=subject,organizer,start,id";
    if (folder_id == kVirtualContacts)
      return me + "/contacts?$select=displayName,emailAddresses,id";
    if (folder_id == kVirtualTasks)
      return me + "/todo/lists/tasks/tasks?$select=title,createdDateTime,id";
    if (folder_id == kVirtualJournals)
      return me + "/onenote/pages?$select=title,lastModifiedDateTime,id";
  } else if (provider == Provider::Google) {
    if (folder_id == kVirtualCalendar)
      return e.google_calendar + "/calendar/v3/calendars/primary/events";
    if (folder_id == kVirtualContacts)
      return e.google_people + "/v1/people/me/connections?personFields=names,emailAddresses";
    if (folder_id == kVirtualTasks) return e.google_tasks + "/tasks/v1/lists/@default/tasks";
  }
  return std::nullopt;
}

// A reply of a service that is throttling (429) or failing (5xx): it says nothing about the
// folder or the item, so it is never read as an empty folder or an item with empty fields.
bool not_served(const http::Response& reply) { return reply.status == 429 || reply.status >= 500; }

Error listing_failed(size_t page, long status) {
  return err(fmt::format("The provider's listing failed on page {} (HTTP {})", page, status));
}

// Graph and Google: one request per page, next pages followed on the same origin only.
Result<std::vector<EmailSummary>> list_paged(Provider provider, const ItemReader& reader,
                                             const std::string& first_url,
                                             ProviderRequests& requests) {
  std::vector<EmailSummary> rows;
  const http::Origin home = http::origin_of(first_url);
  std::string url = first_url;
  http::Fields query;
  // A repeated next page would loop for ever; the first page is one of them.
  std::set<std::string> seen;
  if (provider == Provider::Graph) seen.insert(first_url);
  // An item the service lists again on a later page (its pages shifted while they were read) is
  // taken once.
  std::set<std::string> ids;
  for (size_t pages = 1;; ++pages) {
    auto reply = requests.get(url, query);
    if (!reply) return std::move(reply).take_error();
    // A later page refused (throttled, say) would cut the listing short without a word.
    if ((pages > 1 && !reply->success()) || not_served(*reply))
      return listing_failed(pages, reply->status);
    auto doc = http::json_body(*reply);
    if (!doc) return std::move(doc).take_error();
    auto page = page_rows(reader, *doc);
    if (!page) return rows;
    for (EmailSummary& row : *page)
      if (row.id.empty() || ids.insert(row.id).second) rows.push_back(std::move(row));

    auto next = next_page(provider, *doc);
    if (!next) return rows;
    if (provider == Provider::Graph && !(http::origin_of(*next) == home))
      return err("Next page link of the provider leads to another server");
    if (!seen.insert(*next).second) return rows;
    if (pages == http::kMaxListingPages)
      return err(fmt::format("The provider's listing did not end after {} pages", pages));
    if (provider == Provider::Graph) {
      url = *next;
      query.clear();
    } else {
      query = {{"pageToken", *next}};
    }
  }
}

Result<std::vector<EmailSummary>> list_zoho_contacts(const std::string& base,
                                                     ProviderRequests& requests) {
  auto reply = requests.get(base + "/api/v1/contacts");
  if (!reply) return std::move(reply).take_error();
  if (not_served(*reply)) return listing_failed(1, reply->status);
  if (!reply->success()) return std::vector<EmailSummary>{};
  auto doc = http::json_body(*reply);
  if (!doc) return std::move(doc).take_error();
  auto rows = page_rows(*item_reader(Provider::Zoho, kVirtualContacts), *doc);
  if (!rows) return err("No contacts found");
  return std::move(*rows);
}

Result<std::vector<EmailSummary>> list_zoho_calendar(const std::string& base,
                                                     ProviderRequests& requests,
                                                     const std::shared_ptr<ControlByte>& stop) {
  auto reply = requests.get(base + "/api/v1/calendars");
  if (!reply) return std::move(reply).take_error();
  if (not_served(*reply)) return listing_failed(1, reply->status);
  if (!reply->success()) return std::vector<EmailSummary>{};
  auto doc = http::json_body(*reply);
  if (!doc) return std::move(doc).take_error();
  auto uids = zoho_calendar_uids(*doc);
  if (!uids) return err("No calendars found");
  // A calendar named twice is read once; each takes a request of its own, so their number is
  // bounded as a paged listing's pages are.
  std::set<std::string> distinct(uids->begin(), uids->end());
  if (distinct.size() > http::kMaxListingPages)
    return err(fmt::format("The provider lists more than {} calendars", http::kMaxListingPages));

  const std::string start = basic_utc_stamp(std::chrono::system_clock::now());
  const std::string end =
      basic_utc_stamp(std::chrono::system_clock::now() + std::chrono::seconds(2'592'000));
  // Written by hand: "start" must come before "end" (json objects would sort the keys).
  const std::string range_text =
      "{\"start\":" + json(start).dump() + ",\"end\":" + json(end).dump() + "}";

  const ItemReader events_reader = *item_reader(Provider::Zoho, kVirtualCalendar);
  std::vector<EmailSummary> rows;
  for (const std::string& uid : *uids) {
    if (distinct.erase(uid) == 0) continue;  // read already
    auto events_reply = requests.get(base + "/api/v1/calendars/" + http::path_segment(uid) + "/events",
                                     {{"range", range_text}});
    // A calendar whose events cannot be read is left out, unless the listing was stopped.
    if (!events_reply && stop && stop->get() == Control::Stopped)
      return std::move(events_reply).take_error();
    if (!events_reply) continue;
    auto events_doc = http::json_body(*events_reply);
    if (!events_doc) continue;
    auto events = page_rows(events_reader, *events_doc);
    if (!events) continue;
    rows.insert(rows.end(), std::make_move_iterator(events->begin()),
                std::make_move_iterator(events->end()));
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

EmailContent content_of(const json& details) {
  EmailContent c;
  c.body_text = details_text(details);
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
  ProviderRequests requests(account, stop);
  if (provider == Provider::Zoho) {
    const std::string region = zoho_region_of_server(account.server);
    if (folder_id == kVirtualContacts) {
      auto base = zoho_url(e.zoho_contacts, region);
      if (!base) return std::move(base).take_error();
      return list_zoho_contacts(*base, requests);
    }
    if (folder_id == kVirtualCalendar) {
      auto base = zoho_url(e.zoho_calendar, region);
      if (!base) return std::move(base).take_error();
      return list_zoho_calendar(*base, requests, stop);
    }
    return std::vector<EmailSummary>{};
  }
  auto reader = item_reader(provider, folder_id);
  auto url = listing_url(provider, folder_id, e);
  if (!reader || !url) return std::vector<EmailSummary>{};
  return list_paged(provider, *reader, *url, requests);
}

Result<EmailContent> fetch_virtual_item(const AccountConfig& account, std::string_view folder_id,
                                        std::string_view item_id,
                                        std::shared_ptr<ControlByte> stop) {
  const Provider provider = provider_of(account);
  const Endpoints e = Endpoints::current();
  std::string url;
  bool note = false;

  if (provider == Provider::Graph) {
    const std::string base = e.microsoft_graph + "/v1.0/me";
    const std::string id = id_path(item_id, false);
    if (folder_id == kVirtualCalendar) {
      url = base + "/events/" + id;
    } else if (folder_id == kVirtualContacts) {
      url = base + "/contacts/" + id;
    } else if (folder_id == kVirtualTasks) {
      url = base + "/todo/lists/tasks/tasks/" + id;
    } else if (folder_id == kVirtualJournals) {
      url = base + "/onenote/pages/" + id + "/content";
      note = true;
    }
  } else if (provider == Provider::Google) {
    if (folder_id == kVirtualCalendar) {
      url = e.google_calendar + "/calendar/v3/calendars/primary/events/" + id_path(item_id, false);
    } else if (folder_id == kVirtualContacts) {
      url = e.google_people + "/v1/" + id_path(item_id, true) +
            "?personFields=names,emailAddresses,phoneNumbers,organizations";
    } else if (folder_id == kVirtualTasks) {
      url = e.google_tasks + "/tasks/v1/lists/@default/tasks/" + id_path(item_id, false);
    }
  } else {
    if (folder_id == kVirtualCalendar)
      return content_of(json{{"description", "Exported Zoho Calendar Event"},
                             {"event_id", std::string(item_id)}});
    if (folder_id == kVirtualContacts) {
      auto base = zoho_url(e.zoho_contacts, zoho_region_of_server(account.server));
      if (!base) return std::move(base).take_error();
      url = *base + "/api/v1/contacts/" + id_path(item_id, false);
    }
  }
  if (url.empty()) return content_of(json::object());

  ProviderRequests requests(account, std::move(stop));
  auto reply = requests.get(url);
  if (!reply) return std::move(reply).take_error();
  // An item the token no longer opens is no item with empty fields.
  if (reply->status == 401) return err(requests.refused_token_text());
  if (not_served(*reply))
    return err(fmt::format("The provider could not serve the item (HTTP {})", reply->status));
  if (note) return content_of(json(http::text_body(*reply)));
  auto doc = http::json_body(*reply);
  if (!doc) return std::move(doc).take_error();
  return content_of(item_reader(provider, folder_id)->details(*doc));
}

}  // namespace qo
