#include "export/export_mailboxes.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "cloud_items/item_mime.h"
#include "cloud_items/virtual_items.h"
#include "export/export_graph.h"
#include "imap_service/connect.h"
#include "imap_service/graph_mail.h"
#include "imap_service/imap_client.h"
#include "migration/message_filters.h"
#include "migration/run_control.h"
#include "migration/search_query.h"
#include "migration/sync_history.h"
#include "records/log.h"

namespace qo {
namespace {

constexpr std::string_view kLogTarget = "quorvane_ostrevan::export";
constexpr size_t kChunkSize = 50;

std::string uid_set(const std::vector<uint32_t>& uids, size_t from, size_t to) {
  std::string set;
  for (size_t i = from; i < to; ++i) {
    if (!set.empty()) set.push_back(',');
    set += std::to_string(uids[i]);
  }
  return set;
}

struct MailFolder {
  std::string name;
  std::vector<uint32_t> uids;
  std::optional<uint32_t> uid_validity;
  UtcDateTime searched_at;
};

struct VirtualFolder {
  std::string id;
  std::vector<EmailSummary> items;
};

class ImapExport {
 public:
  ImapExport(ExportMessageFn forward, std::vector<std::string> folders, FilterSettings filters,
             const AccountConfig& source, std::shared_ptr<ControlByte> control,
             std::optional<std::filesystem::path> data_dir)
      : forward_(std::move(forward)),
        folders_(std::move(folders)),
        filters_(std::move(filters)),
        source_(source),
        control_(std::move(control)),
        data_dir_(std::move(data_dir)),
        history_key_(export_history_key(filters_)),
        message_filter_(filters_) {}

  Status run() {
    auto query = build_search_query(search_fields_of(filters_));
    if (!query) return std::move(query).take_error();
    base_query_ = std::move(query).value();
    auto client = connect_imap(source_);
    if (!client) return std::move(client).take_error();
    auto logged_in = imap_login(std::move(client).value(), source_);
    if (!logged_in) return std::move(logged_in).take_error();
    client_.emplace(std::move(logged_in).value());
    // A stop wakes a command blocked on the server at once.
    StopHookRegistration on_stop =
        control_->on_stop([i = client_->interrupter()] { i->interrupt(); });

    if (Status st = make_folder_list(); !st || stopped_) return settle(st);
    if (Status st = survey(); !st || stopped_) return settle(st);
    if (total_ == 0) return {};
    for (const MailFolder& folder : mail_)
      if (Status st = export_mail(folder); !st || stopped_) return settle(st);
    for (const VirtualFolder& folder : virtual_)
      if (Status st = export_items(folder); !st || stopped_) return settle(st);
    if (Status st = client_->logout(); !st) return settle(st);
    log_info(kLogTarget, fmt::format("Export completed. Processed {} out of {} total messages "
                                     "from {} folders.",
                                     current_, total_, named_folders_));
    return {};
  }

 private:
  // A failure caused by a stop (an interrupted command) ends the run like the stop itself.
  Status settle(Status st) {
    if (!st && control_->get() == Control::Stopped) return {};
    return st;
  }

  bool may_go() {
    if (await_run_permission(*control_) == RunDecision::Go) return true;
    stopped_ = true;
    return false;
  }

  Status make_folder_list() {
    if (!folders_.empty()) {
      folder_list_ = folders_;
      named_folders_ = folders_.size();
      return {};
    }
    auto boxes = client_->list("", "*");
    if (!boxes) return std::move(boxes).take_error();
    named_folders_ = boxes->size();
    for (const ImapMailbox& box : *boxes)
      if (is_selectable(box)) folder_list_.push_back(box.name);
    return {};
  }

  Status survey() {
    for (const std::string& name : folder_list_) {
      Status st = is_virtual_folder_id(name) ? count_items(name) : count_mail(name);
      if (!st) return st;
    }
    return {};
  }

  Status count_items(const std::string& id) {
    auto items = list_virtual_items(source_, id);
    if (!items)
      return err(
          fmt::format("Failed to fetch items from {}: {}. Make sure you are using OAuth2 for "
                      "Calendar/Contacts.",
                      id, items.error()));
    total_ += static_cast<uint32_t>(items->size());
    virtual_.push_back({id, std::move(items).value()});
    return {};
  }

  Status count_mail(const std::string& name) {
    auto info = client_->examine(name);
    if (!info) return is_passable_folder(name) ? Status() : std::move(info).take_error();
    SearchQuery query = base_query_;
    DeltaStart delta;
    if (filters_.delta_migration && data_dir_) {
      if (auto last = get_folder_sync_state(*data_dir_, history_key_, name)) {
        delta = delta_start(*last, info->uid_validity);
        add_delta(query, delta);
      }
    }
    MailFolder folder{name, {}, info->uid_validity, UtcDateTime::now()};
    auto uids = client_->uid_search(query.args, query.utf8);
    if (!uids) return std::move(uids).take_error();
    keep_uids_after(*uids, delta);
    if (uids->empty() && filters_.exclude_empty_folders) return {};
    folder.uids = std::move(uids).value();
    total_ += static_cast<uint32_t>(folder.uids.size());
    mail_.push_back(std::move(folder));
    return {};
  }

  Status export_mail(const MailFolder& folder) {
    if (folder.uids.empty()) return {};
    auto info = client_->examine(folder.name);
    if (!info) return std::move(info).take_error();
    for (size_t from = 0; from < folder.uids.size(); from += kChunkSize) {
      const std::string set =
          uid_set(folder.uids, from, std::min(from + kChunkSize, folder.uids.size()));
      Status st = message_filter_.inspects() ? export_inspected(folder.name, set)
                                             : export_whole(folder.name, set);
      if (!st || stopped_) return st;
    }
    record_finished(folder);
    return {};
  }

  // Each message of the reply once, in the reply's order (later responses for the same UID, such
  // as flag updates, carry nothing asked for).
  template <class F>
  Status each_message(std::vector<ImapFetched>& reply, F&& take) {
    std::unordered_set<uint32_t> seen;
    for (ImapFetched& message : reply) {
      if (!message.uid || !seen.insert(*message.uid).second) continue;
      if (!may_go()) return {};
      if (Status st = take(message); !st) return st;
    }
    return {};
  }

  Status export_whole(const std::string& folder, const std::string& set) {
    auto reply = client_->uid_fetch(set, "(UID BODY.PEEK[])");
    if (!reply) return std::move(reply).take_error();
    return each_message(*reply, [&](ImapFetched& message) -> Status {
      if (auto bytes = message.message()) hand_over(folder, std::string(*bytes));
      return {};
    });
  }

  Status export_inspected(const std::string& folder, const std::string& set) {
    auto reply = client_->uid_fetch(set, "(UID BODY.PEEK[HEADER] BODYSTRUCTURE)");
    if (!reply) return std::move(reply).take_error();
    return each_message(*reply, [&](ImapFetched& message) -> Status {
      InspectedMessage inspected;
      inspected.take(message);
      if (message_filter_.leaves_out(inspected, folder, *message.uid)) {
        if (total_ > 0) --total_;
        return {};
      }
      auto body = fetch_body(*message.uid);
      if (!body) return std::move(body).take_error();
      if (*body) hand_over(folder, std::move(**body));
      return {};
    });
  }

  Result<std::optional<std::string>> fetch_body(uint32_t uid) {
    std::optional<std::string> body;
    Status st = client_->uid_fetch_each(std::to_string(uid), "BODY.PEEK[]",
                                        [&](const ImapFetchView& v) -> Status {
                                          if (v.uid == uid && !body && v.message())
                                            body.emplace(*v.message());
                                          return {};
                                        });
    if (!st) return std::move(st).take_error();
    return body;
  }

  void hand_over(const std::string& folder, std::string message) {
    ++current_;
    forward_(current_, total_, folder, std::move(message));
  }

  void record_finished(const MailFolder& folder) {
    if (!data_dir_) return;
    FolderSyncState state{folder.searched_at, std::nullopt, folder.uid_validity};
    state.last_uid = *std::max_element(folder.uids.begin(), folder.uids.end());
    // A failed write only means the next delta run starts from an older point.
    (void)update_folder_sync_state(*data_dir_, history_key_, folder.name, state);
  }

  Status export_items(const VirtualFolder& folder) {
    if (!virtual_item_placeholder(folder.id)) return {};
    for (const EmailSummary& row : folder.items) {
      if (!may_go()) return {};
      auto message = virtual_item_message(source_, folder.id, row);
      if (!message) return err("Failed to export virtual item: " + message.error());
      hand_over(folder.id, std::move(message).value());
    }
    return {};
  }

  ExportMessageFn forward_;
  std::vector<std::string> folders_;
  FilterSettings filters_;
  const AccountConfig& source_;
  std::shared_ptr<ControlByte> control_;
  std::optional<std::filesystem::path> data_dir_;
  HistoryKey history_key_;

  SearchQuery base_query_;
  std::optional<ImapClient> client_;
  std::vector<std::string> folder_list_;
  size_t named_folders_ = 0;
  std::vector<MailFolder> mail_;
  std::vector<VirtualFolder> virtual_;
  uint32_t total_ = 0;
  uint32_t current_ = 0;
  bool stopped_ = false;
  MessageFilter message_filter_;
};

}  // namespace

Status export_mailboxes(ExportMessageFn forward, std::vector<std::string> folders,
                        FilterSettings filters, const AccountConfig& source,
                        std::shared_ptr<ControlByte> control,
                        std::optional<std::filesystem::path> data_dir) {
  if (!control) control = std::make_shared<ControlByte>();
  if (is_graph_account(source)) return export_via_graph(forward, folders, source, control);
  ImapExport run(std::move(forward), std::move(folders), std::move(filters), source,
                 std::move(control), std::move(data_dir));
  return run.run();
}

}  // namespace qo
