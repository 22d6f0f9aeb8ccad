#include "export/export_mailboxes.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "cloud_items/virtual_items.h"
#include "core/log.h"
#include "export/export_graph.h"
#include "export/folder_output_path.h"
#include "imap_service/connect.h"
#include "imap_service/graph_mail.h"
#include "imap_service/imap_client.h"
#include "source_reading/message_filters.h"
#include "source_reading/source_reader.h"
#include "source_reading/sync_history.h"

namespace qo {
namespace {

// The bodies: 50 messages a UID FETCH, 3 of those commands in flight, so the server sends the next
// chunks while the converter takes the earlier messages. The client holds one response at a time,
// so what is in flight waits in the server and the socket buffers, not here.
constexpr size_t kChunksInFlight = 3;
constexpr FetchPass kBodyPass{"(UID BODY.PEEK[])", 50, kChunksInFlight};
// The filters' header pass reads small items: larger chunks, the same window.
constexpr FetchPass kHeaderPass{"(UID BODY.PEEK[HEADER] BODYSTRUCTURE)", 500, kChunksInFlight};

constexpr std::string_view kLogTarget = "quorvane_ostrevan::export";

// What a stopped run's fetch callback returns to end its command; the run then ends as stopped.
constexpr char kStoppedText[] = "Export stopped";

class ImapExport {
 public:
  ImapExport(ExportMessageViewFn forward, std::vector<std::string> folders, FilterSettings filters,
             const AccountConfig& source, std::shared_ptr<ControlByte> control,
             ExportHistory* history, ExportCounts* counts)
      : forward_(std::move(forward)),
        folders_(std::move(folders)),
        filters_(std::move(filters)),
        source_(source),
        control_(std::move(control)),
        history_(history),
        counts_(counts),
        message_filter_(filters_) {}

  Status run() {
    // The connection follows the stop from its first step: a stop wakes the connect, the login
    // and any later command blocked on the server at once.
    ImapConnectOptions options;
    options.stop = control_;
    if (Status st = reader_.connect(options); !st) return settle(st);
    ImapClient& client = reader_.client();

    if (Status st = reader_.survey(folders_, survey_plan()); !st || stopped()) return settle(st);
    total_ = reader_.total();
    if (total_ == 0) return {};
    if (history_) history_->begin_run(reader_.folders());
    for (SourceFolder& folder : reader_.folders()) {
      output_folder_ = folder_output_path(folder.folder, folder.delimiter);
      Status st = folder.is_virtual ? export_items(folder) : export_mail(folder);
      if (!st || stopped()) return settle(st);
    }
    if (Status st = client.logout(); !st) return settle(st);
    if (counts_) *counts_ = {current_, total_, reader_.named_folders()};
    return {};
  }

 private:
  // A failure caused by a stop (an interrupted command) ends the run like the stop itself.
  Status settle(Status st) {
    if (!st && control_->get() == Control::Stopped) return {};
    return st;
  }

  bool may_go() { return reader_.may_go(); }
  bool stopped() const { return reader_.stopped(); }

  // The survey of an export: every folder opened and searched (EXAMINE, UID SEARCH), its hierarchy
  // delimiter, the history under the output path in a delta run, and every virtual folder id of
  // the folder list.
  SurveyPlan survey_plan() const {
    SurveyPlan plan;
    plan.run_name = "export";
    plan.count_by_status = false;
    plan.delimiters = true;  // the output keeps the folders' levels
    if (filters_.delta_migration && history_)
      plan.history = [history = history_](const std::string& folder) {
        return history->entry(folder);
      };
    plan.virtual_folders = [](const std::vector<std::string>& folder_list) {
      std::vector<std::string> ids;
      for (const std::string& name : folder_list)
        if (is_virtual_folder_id(name)) ids.push_back(name);
      return ids;
    };
    plan.listing_failed = [](const std::string& id, std::string why) {
      return err(
          fmt::format("Failed to fetch items from {}: {}. Make sure you are using OAuth2 for "
                      "Calendar/Contacts.",
                      id, why));
    };
    return plan;
  }

  // The messages of one folder, in the server's order. With a filter on, first one pipelined pass
  // over the headers and body structures decides which messages stay; then the bodies of those
  // (or of all) come in chunks, a few commands ahead, each message handed over as it arrives.
  Status export_mail(SourceFolder& folder) {
    if (folder.uids.empty()) return {};
    if (Status st = reader_.open_folder(folder); !st) return st;
    plan_ = {};
    if (history_) history_->begin_folder(folder);
    if (!message_filter_.inspects()) return export_bodies(folder, folder.uids);
    if (Status st = inspect(folder.folder, folder.uids); !st) return st;
    std::vector<uint32_t> kept;
    for (const auto& [uid, keep] : plan_.entries) {
      if (keep) kept.push_back(uid);
      if (!keep && history_) history_->left_out(uid);
    }
    return export_bodies(folder, kept);
  }

  // The filters' decision for every message of the folder, in its order. A message the server
  // no longer has is left out: it lowers the total, and the history passes it.
  Status inspect(const std::string& folder, const std::vector<uint32_t>& uids) {
    return reader_.inspect_headers(uids, kHeaderPass, [&](size_t i, const InspectedMessage& m) {
      if (!m.found()) log_vanished(folder, uids[i]);
      plan_.add(uids[i], m.found() && !message_filter_.leaves_out(m, folder, uids[i]));
    });
  }

  static void log_vanished(const std::string& folder, uint32_t uid) {
    log_warn(kLogTarget, fmt::format("The server delivered nothing for the message with UID {} of "
                                     "the folder {} (deleted meanwhile?); it is passed over",
                                     uid, folder));
  }

  // The messages of uids[from, to) that their answered command did not bring: the server no
  // longer has them. Each lowers the total and is passed by the history, so a later delta run
  // does not start below it and write again what followed it.
  void pass_vanished(const SourceFolder& folder, const std::vector<uint32_t>& uids, size_t from,
                     size_t to, const std::unordered_set<uint32_t>& taken) {
    for (size_t i = from; i < to; ++i) {
      if (taken.count(uids[i])) continue;
      log_vanished(folder.folder, uids[i]);
      if (total_ > 0) --total_;
      if (history_) history_->left_out(uids[i]);
    }
  }

  // Hands over the first response carrying the message for each UID, checking the control byte
  // before each one. Messages the filters left out lower the total when the export passes them, so
  // the progress reads as if each message were decided just before its turn.
  Status export_bodies(const SourceFolder& folder, const std::vector<uint32_t>& uids) {
    std::unordered_set<uint32_t> taken;
    const ImapFetchCallback on_fetch = [&](const ImapFetchView& message) -> Status {
      auto bytes = message.message();
      if (!message.uid || !bytes || !taken.insert(*message.uid).second) return {};
      if (!may_go()) return err(kStoppedText);
      pass_left_out(plan_.position(*message.uid));
      hand_over(folder.folder, *bytes);
      if (history_) {
        history_->handed_over(*message.uid, current_);
        history_->record_when_due();
      }
      return {};
    };
    // A stop ends the pass once the answer in hand was taken.
    Status st = reader_.fetch_chunks(
        uids, kBodyPass, [&](size_t, size_t) { return on_fetch; },
        [&](size_t from, size_t to) {
          pass_vanished(folder, uids, from, to, taken);
          return !stopped();
        });
    if (!st || stopped()) return st;
    pass_left_out(plan_.entries.size());
    // A folder's end writes no history of its own: with thousands of folders, a write of the
    // whole file at each end cost more than the folders' messages.
    if (history_) history_->record_when_due();
    return {};
  }

  // Lowers the total by one for each left-out message before plan position `to`.
  void pass_left_out(size_t to) {
    for (; plan_.passed < to && plan_.passed < plan_.entries.size(); ++plan_.passed)
      if (!plan_.entries[plan_.passed].second && total_ > 0) --total_;
  }

  void hand_over(const std::string& folder, std::string_view message) {
    ++current_;
    forward_(current_, total_, folder, output_folder_, message);
  }

  Status export_items(const SourceFolder& folder) {
    return reader_.read_items(
        folder, "Failed to export virtual item: ", [&](std::string_view message) -> Status {
          hand_over(folder.folder, message);
          return {};
        });
  }

  // The filters' decisions for the folder in hand, in the folder's order, and how far the export
  // has passed them.
  struct Plan {
    std::vector<std::pair<uint32_t, bool>> entries;  // UID, kept
    std::unordered_map<uint32_t, size_t> at;
    size_t passed = 0;

    void add(uint32_t uid, bool keep) {
      at.emplace(uid, entries.size());
      entries.emplace_back(uid, keep);
    }
    // The plan position of `uid`; none (0) when it was not inspected.
    size_t position(uint32_t uid) const {
      auto it = at.find(uid);
      return it == at.end() ? 0 : it->second;
    }
  };

  ExportMessageViewFn forward_;
  std::vector<std::string> folders_;
  FilterSettings filters_;
  const AccountConfig& source_;
  std::shared_ptr<ControlByte> control_;
  ExportHistory* history_;
  ExportCounts* counts_;

  SourceReader reader_{source_, filters_, control_, kExportToDay};
  uint32_t total_ = 0;
  uint32_t current_ = 0;
  std::string output_folder_;  // where the messages of the folder in hand are filed
  MessageFilter message_filter_;
  Plan plan_;
};

}  // namespace

Status export_mailboxes(ExportMessageViewFn forward, std::vector<std::string> folders,
                        FilterSettings filters, const AccountConfig& source,
                        std::shared_ptr<ControlByte> control, ExportHistory* history,
                        ExportCounts* counts) {
  if (!control) control = std::make_shared<ControlByte>();
  if (is_graph_account(source)) {
    // A Graph folder's path is its output path already.
    ExportMessageFn take = [&forward](uint32_t current, uint32_t total, const std::string& folder,
                                      std::string message) {
      forward(current, total, folder, folder, message);
    };
    return export_via_graph(take, folders, source, control);
  }
  ImapExport run(std::move(forward), std::move(folders), std::move(filters), source,
                 std::move(control), history, counts);
  return run.run();
}

}  // namespace qo
