#include "export/export_graph.h"

#include <fmt/format.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "cloud_items/item_mime.h"
#include "cloud_items/virtual_items.h"
#include "imap_service/endpoints.h"
#include "imap_service/graph_mail.h"
#include "imap_service/http_client.h"
#include "imap_service/oauth.h"
#include "records/json_members.h"
#include "source_reading/run_control.h"

namespace qo {
namespace {

using nlohmann::json;

bool has_children(const json& folder) {
  if (!folder.is_object()) return false;
  auto it = folder.find("childFolderCount");
  return it != folder.end() && it->is_number() && it->get<double>() > 0;
}

// Graph requests of one export under one app-only token; a stop breaks off the request waiting.
class GraphReader {
 public:
  GraphReader(const AccountConfig& account, std::shared_ptr<ControlByte> stop)
      : account_(account),
        stop_(std::move(stop)),
        user_url_(Endpoints::current().microsoft_graph + "/v1.0/users/" +
                  http::path_segment(account.user)),
        origin_(http::origin_of(Endpoints::current().microsoft_graph)) {}

  const std::string& user_url() const { return user_url_; }

  // A 2xx reply of at most `max_body` bytes; an expired token (401) is replaced once.
  Result<http::Response> get(const std::string& url, size_t max_body = http::kMaxReplyBody) {
    for (int attempt = 0;; ++attempt) {
      if (!token_) {
        auto token = fetch_client_credentials_token(account_, stop_);
        if (!token) return std::move(token).take_error();
        token_ = std::move(token).value();
      }
      http::Request request;
      request.url = url;
      request.bearer = *token_;
      request.limits.max_body = max_body;
      request.stop = stop_;
      auto response = http::send(request);
      if (!response) return std::move(response).take_error();
      if (response->status == 401 && attempt == 0) {
        token_.reset();
        continue;
      }
      if (!response->success()) return err(graph_failure_text(*response));
      return std::move(response).value();
    }
  }

  // Every element of the "value" arrays of a list and its next pages.
  Result<std::vector<json>> list(std::string url) {
    std::vector<json> elements;
    std::set<std::string> visited;
    while (!url.empty() && visited.insert(url).second) {
      if (visited.size() > http::kMaxListingPages)
        return err(graph_endless_listing_text(visited.size() - 1));
      auto response = get(url);
      if (!response) return std::move(response).take_error();
      auto body = http::json_body(*response);
      if (!body) return std::move(body).take_error();
      if (body->is_object() && body->contains("value") && (*body)["value"].is_array())
        for (auto& element : (*body)["value"]) elements.push_back(std::move(element));
      url = text_member(*body, "@odata.nextLink");
      if (!url.empty() && http::origin_of(url) != origin_)
        return err("Graph next page link leaves the Graph service");
    }
    return elements;
  }

 private:
  const AccountConfig& account_;
  std::shared_ptr<ControlByte> stop_;
  std::string user_url_;
  http::Origin origin_;
  std::optional<std::string> token_;
};

// A folder of the run: its Graph id (or a virtual folder's id) and the path the converter files
// its messages under.
struct Folder {
  std::string id;
  std::string path;
};

struct Entry {
  const Folder* folder;
  std::string id;
  EmailSummary item{};  // a virtual folder's entry: the item's listing row, which names it
};

// Folders nested deeper than this are not followed further up when a chosen folder's path is read.
constexpr size_t kMaxFolderDepth = 64;

// The deepest folder nesting the walk down from the top follows (Exchange allows 300 levels); each
// level is a call of its own, so a service that nests without end is refused instead.
constexpr size_t kMaxFolderNesting = 300;

// A display name as one part of a folder path: "/" would begin a new level and a leading "."
// could make "." or "..", so each becomes "_"; a folder without a name goes by its id.
std::string path_part(const json& folder) {
  std::string part = text_member(folder, "displayName");
  if (part.empty()) part = text_member(folder, "id");
  for (char& c : part)
    if (c == '/') c = '_';
  for (char& c : part) {
    if (c != '.') break;
    c = '_';
  }
  return part.empty() ? "_" : part;
}

std::string joined(const std::string& parent, const std::string& part) {
  return parent.empty() ? part : parent + "/" + part;
}

class GraphExport {
 public:
  GraphExport(const AccountConfig& account, const ExportMessageFn& forward,
              std::shared_ptr<ControlByte> control)
      : account_(account),
        graph_(account, control),
        forward_(forward),
        control_(std::move(control)) {}

  // A failure caused by a stop (a request it broke off) ends the run like the stop itself.
  Status run(const std::vector<std::string>& chosen) {
    Status st = run_folders(chosen);
    if (!st && control_->get() == Control::Stopped) return {};
    return st;
  }

 private:
  Status run_folders(const std::vector<std::string>& chosen) {
    if (chosen.empty()) {
      for (std::string_view id :
           {kVirtualCalendar, kVirtualContacts, kVirtualTasks, kVirtualJournals})
        folders_.push_back({std::string(id), std::string(id)});
      if (Status st = add_mail_folders(graph_.user_url() + "/mailFolders", ""); !st) return st;
    }
    for (const std::string& id : chosen) {
      auto path = is_virtual_folder_id(id) ? Result<std::string>(id) : chosen_path(id);
      if (!path) return std::move(path).take_error();
      folders_.push_back({id, std::move(path).value()});
    }
    for (const Folder& folder : folders_)
      if (Status st = add_entries(folder); !st) return st;
    const auto total = static_cast<uint32_t>(entries_.size());
    uint32_t current = 0;
    for (const Entry& entry : entries_) {
      if (await_run_permission(*control_) == RunDecision::Stop) return {};
      ++current;
      auto message = fetch(entry);
      if (!message) return std::move(message).take_error();
      forward_(current, total, entry.folder->path, std::move(message).value());
    }
    return {};
  }

  // The folders of a list, each followed by its child folders, their paths under `parent`.
  Status add_mail_folders(const std::string& list_url, const std::string& parent,
                          size_t depth = 1) {
    auto rows = graph_.list(list_url + "?$select=displayName,id,totalItemCount,childFolderCount");
    if (!rows) return std::move(rows).take_error();
    for (const json& row : *rows) {
      std::string id = text_member(row, "id");
      std::string path = joined(parent, path_part(row));
      folders_.push_back({id, path});
      if (!has_children(row) || id.empty() || !walked_.insert(id).second) continue;
      if (depth == kMaxFolderNesting)
        return err(fmt::format("Graph folders are nested deeper than {} levels", depth));
      std::string children =
          graph_.user_url() + "/mailFolders/" + http::path_segment(id) + "/childFolders";
      if (Status st = add_mail_folders(children, path, depth + 1); !st) return st;
    }
    return {};
  }

  Result<json> folder_facts(const std::string& id) {
    auto response = graph_.get(graph_.user_url() + "/mailFolders/" + http::path_segment(id) +
                               "?$select=id,displayName,parentFolderId");
    if (!response) return std::move(response).take_error();
    return http::json_body(*response);
  }

  // The path of a chosen mail folder: the display names of its parents below the mailbox's top
  // folder, then its own.
  Result<std::string> chosen_path(const std::string& id) {
    if (!top_id_) {
      auto top = folder_facts("msgfolderroot");
      if (!top) return std::move(top).take_error();
      top_id_ = text_member(*top, "id");
    }
    std::vector<std::string> parts;
    std::set<std::string> seen;
    for (std::string at = id; !at.empty() && at != *top_id_ && parts.size() < kMaxFolderDepth &&
                              seen.insert(at).second;) {
      auto folder = folder_facts(at);
      if (!folder) return std::move(folder).take_error();
      if (text_member(*folder, "id") == *top_id_) break;
      parts.insert(parts.begin(), path_part(*folder));
      at = text_member(*folder, "parentFolderId");
    }
    std::string path;
    for (const auto& part : parts) path = joined(path, part);
    return path.empty() ? "_" : path;
  }

  Status add_entries(const Folder& folder) {
    if (is_virtual_folder_id(folder.id)) {
      // Only the four known folders make item messages (their ids are fixed texts).
      if (!virtual_item_placeholder(folder.id)) return {};
      auto rows = list_virtual_items(account_, folder.id, control_);
      if (!rows) return std::move(rows).take_error();
      for (EmailSummary& row : *rows) entries_.push_back({&folder, row.id, std::move(row)});
      return {};
    }
    auto rows = graph_.list(graph_.user_url() + "/mailFolders/" + http::path_segment(folder.id) +
                            "/messages?$select=id&$top=1000");
    if (!rows) return std::move(rows).take_error();
    // A message Graph lists again on a later page (the pages shifted while they were read) is
    // exported once.
    std::set<std::string> ids;
    for (const json& row : *rows) {
      std::string id = text_member(row, "id");
      if (id.empty() || ids.insert(id).second) entries_.push_back({&folder, std::move(id)});
    }
    return {};
  }

  Result<std::string> fetch(const Entry& entry) {
    if (is_virtual_folder_id(entry.folder->id)) {
      // The item's own data (its title, a contact's name and address come from the listing), as
      // the export over IMAP and the migration carry it.
      return virtual_item_message(account_, entry.folder->id, entry.item, control_);
    }
    auto response =
        graph_.get(graph_.user_url() + "/messages/" + http::path_segment(entry.id) + "/$value",
                   kMaxRawMessage);
    if (!response) return std::move(response).take_error();
    return std::move(response->body);
  }

  const AccountConfig& account_;
  GraphReader graph_;
  const ExportMessageFn& forward_;
  std::shared_ptr<ControlByte> control_;
  std::deque<Folder> folders_;  // entries point into it: a deque keeps them in place
  std::vector<Entry> entries_;
  std::set<std::string> walked_;
  std::optional<std::string> top_id_;  // the id of the mailbox's top folder, once asked
};

}  // namespace

Status export_via_graph(const ExportMessageFn& forward, const std::vector<std::string>& folders,
                        const AccountConfig& account, std::shared_ptr<ControlByte> control) {
  if (!control) control = std::make_shared<ControlByte>();
  GraphExport run(account, forward, std::move(control));
  return run.run(folders);
}

}  // namespace qo
