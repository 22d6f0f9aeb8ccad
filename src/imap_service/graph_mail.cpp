/*
 * Reads a mailbox through the Microsoft Graph REST API for accounts whose server names Microsoft
 * and which carry a tenant id. Each public call first fetches a token with the client-credentials
 * grant, then makes bearer GETs under /v1.0/users/{user}. graph_get turns any unsuccessful status
 * into graph_failure_text, and graph_get_json parses the body. Folder listing follows
 * @odata.nextLink pages, guarded against loops, foreign hosts and endless paging. Message listing
 * reads one page with $skip and $top, and a message is fetched raw from its $value path.
 */
#include "imap_service/graph_mail.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "imap_service/endpoints.h"
#include "imap_service/http_client.h"
#include "imap_service/oauth.h"
#include "records/json_members.h"

namespace qo {
namespace {

using nlohmann::json;

std::string graph_user_url(const AccountConfig& account) {
  // Endpoints::current() is read on every call, so a changed environment override applies to the
  // next request.
  return Endpoints::current().microsoft_graph + "/v1.0/users/" + http::path_segment(account.user);
}

Status check_status(const http::Response& response) {
  if (response.success()) return {};
  return err(graph_failure_text(response));
}

Result<http::Response> graph_get(const std::string& url, const std::string& token,
                                 std::shared_ptr<ControlByte> stop,
                                 size_t max_body = http::kMaxReplyBody) {
  http::Request request;
  request.url = url;
  request.bearer = token;
  request.limits.max_body = max_body;
  request.stop = std::move(stop);
  auto response = http::send(request);
  if (!response) return std::move(response).take_error();
  // A response that arrived with an error status still becomes an error here.
  if (auto st = check_status(*response); !st) return std::move(st).take_error();
  return std::move(*response);
}

Result<json> graph_get_json(const std::string& url, const std::string& token,
                            std::shared_ptr<ControlByte> stop) {
  auto response = graph_get(url, token, std::move(stop));
  if (!response) return std::move(response).take_error();
  return http::json_body(*response);
}

// A member holding a non-negative JSON integer.
std::optional<uint64_t> count_member(const json& obj, const char* name) {
  // A non-object, a missing member, a negative number, a float or a string all give nullopt.
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(name);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0)
    return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

FolderInfo folder_row(const json& f) {
  FolderInfo row;
  row.id = text_member(f, "id", "");
  row.name = text_member(f, "displayName", "");
  // A missing or invalid count shows as 0.
  row.count = static_cast<uint32_t>(count_member(f, "totalItemCount").value_or(0));
  row.delimiter = "/";
  return row;
}

EmailSummary message_row(const json& m) {
  EmailSummary row;
  row.id = text_member(m, "id", "");
  std::string from = "Unknown";
  // Each level is checked before indexing, because the const operator[] of nlohmann::json requires
  // the key to exist.
  if (m.is_object() && m.contains("from") && m["from"].is_object() &&
      m["from"].contains("emailAddress"))
    from = text_member(m["from"]["emailAddress"], "address", "Unknown");
  row.from = std::move(from);
  row.subject = text_member(m, "subject", "(No Subject)");
  row.date = text_member(m, "receivedDateTime", "");
  // Always "0 B" for rows from list_graph_messages, which does not select size.
  row.size = std::to_string(count_member(m, "size").value_or(0)) + " B";
  return row;
}

}  // namespace

std::string graph_failure_text(const http::Response& response) {
  std::string detail;
  // The detail comes from {"error":{"message":...}}. A body that is not JSON, has another shape,
  // or holds an empty message falls back to the raw body text below.
  if (auto body = http::json_body(response)) {
    const json* message = nullptr;
    if (body->is_object() && body->contains("error") && (*body)["error"].is_object() &&
        (*body)["error"].contains("message"))
      message = &(*body)["error"]["message"];
    if (message != nullptr && message->is_string()) detail = message->get<std::string>();
  }
  if (detail.empty()) detail = http::text_body(response);
  return fmt::format("Graph request failed ({}): {}", response.status, detail);
}

std::string graph_endless_listing_text(size_t pages) {
  return fmt::format("Graph listing did not end after {} pages", pages);
}

bool is_graph_account(const AccountConfig& account) {
  // Both conditions must hold; an Outlook or Office 365 server without tenant_id gives false.
  return is_microsoft_server(account.server) && account.tenant_id.has_value();
}

Result<std::vector<FolderInfo>> list_graph_folders(const AccountConfig& account,
                                                   std::shared_ptr<ControlByte> stop) {
  auto token = fetch_client_credentials_token(account, stop);
  if (!token) return std::move(token).take_error();

  // The four virtual entries always come first, before any real folder from Graph.
  std::vector<FolderInfo> rows = {
      {"virtual_calendar", "Calendar", 0, std::nullopt},
      {"virtual_contacts", "Contacts", 0, std::nullopt},
      {"virtual_tasks", "Tasks", 0, std::nullopt},
      {"virtual_journals", "Journals", 0, std::nullopt},
  };
  const http::Origin graph_origin = http::origin_of(Endpoints::current().microsoft_graph);
  std::string url = graph_user_url(account) + "/mailFolders?$select=displayName,id,totalItemCount";
  // Every fetched page URL is remembered, so a nextLink seen before ends the listing quietly
  // instead of looping.
  std::set<std::string> visited;
  for (size_t pages = 1;; ++pages) {
    visited.insert(url);
    auto body = graph_get_json(url, *token, stop);
    if (!body) return std::move(body).take_error();
    if (body->is_object()) {
      auto value = body->find("value");
      if (value != body->end() && value->is_array())
        for (const auto& f : *value) rows.push_back(folder_row(f));
    }
    std::string next = text_member(*body, "@odata.nextLink", "");
    if (next.empty() || visited.count(next)) break;
    // The bearer token goes to whatever host the link names, so only links on the configured Graph
    // origin are followed.
    if (http::origin_of(next) != graph_origin)
      return err("Graph next page link leaves the Graph service");
    // pages counts the pages fetched so far. When it reaches kMaxListingPages and another page is
    // still pending, the listing fails.
    if (pages == http::kMaxListingPages) return err(graph_endless_listing_text(pages));
    url = std::move(next);
  }
  return rows;
}

Result<std::vector<EmailSummary>> list_graph_messages(const AccountConfig& account,
                                                      std::string_view folder, uint32_t offset,
                                                      uint32_t limit,
                                                      std::shared_ptr<ControlByte> stop) {
  auto token = fetch_client_credentials_token(account, stop);
  if (!token) return std::move(token).take_error();
  // Graph messages have no "size" property: selecting it makes Graph refuse the whole request.
  std::string url = fmt::format(
      "{}/mailFolders/{}/messages?$select=subject,from,receivedDateTime,id&$skip={}&$top={}",
      graph_user_url(account), http::path_segment(folder), offset, limit);
  auto body = graph_get_json(url, *token, std::move(stop));
  if (!body) return std::move(body).take_error();
  std::vector<EmailSummary> rows;
  if (body->is_object()) {
    auto value = body->find("value");
    if (value != body->end() && value->is_array())
      for (const auto& m : *value) rows.push_back(message_row(m));
  }
  return rows;
}

Result<std::string> fetch_graph_raw_message(const AccountConfig& account,
                                            std::string_view message_id,
                                            std::shared_ptr<ControlByte> stop) {
  auto token = fetch_client_credentials_token(account, stop);
  if (!token) return std::move(token).take_error();
  std::string url =
      graph_user_url(account) + "/messages/" + http::path_segment(message_id) + "/$value";
  // Uses kMaxRawMessage as the body limit instead of the default reply limit.
  auto response = graph_get(url, *token, std::move(stop), kMaxRawMessage);
  if (!response) return std::move(response).take_error();
  // The body is returned as received, without parsing.
  return std::move(response->body);
}

}  // namespace qo
