#include "source_reading/source_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "cloud_items/item_mime.h"
#include "source_reading/run_control.h"

namespace qo {
namespace {

// The hierarchy delimiter of a LIST entry; none when the server said NIL (or sent an empty one).
std::optional<std::string> delimiter_of(const ImapMailbox& box) {
  if (!box.delimiter || box.delimiter->empty()) return std::nullopt;
  return box.delimiter;
}

}  // namespace

std::string uid_set(const std::vector<uint32_t>& uids, size_t from, size_t to) {
  std::string set;
  for (size_t i = from; i < to;) {
    size_t last = i;
    while (last + 1 < to && uids[last + 1] == uids[last] + 1 && uids[last] != UINT32_MAX) ++last;
    if (!set.empty()) set.push_back(',');
    set += std::to_string(uids[i]);
    if (last > i) set += ":" + std::to_string(uids[last]);
    i = last + 1;
  }
  return set;
}

Result<std::optional<std::string>> root_delimiter(ImapClient& client) {
  auto boxes = client.list("", "");
  if (!boxes) return std::move(boxes).take_error();
  if (boxes->empty()) return std::optional<std::string>();
  return delimiter_of(boxes->front());
}

// What the survey learns of one mail folder: STATUS counts a folder whose every message is
// chosen; a folder searched with a query is opened (EXAMINE) and searched.
struct SourceReader::Surveyed {
  std::string name;
  UtcDateTime asked_at;
  std::optional<ImapMailboxStatus> status;
  std::optional<FolderSyncState> last;  // its history entry, in a delta run
  bool search = false;
  ImapSelectInfo info;
  std::vector<uint32_t> uids;
  DeltaStart delta;
  ImapTicket examined, searched;
  std::optional<std::string> refused;  // EXAMINE's error, when it was waited for at once
};

Status SourceReader::connect(const ImapConnectOptions& options) {
  // A query the filters cannot make ends the run before anything is sent.
  auto query = build_search_query(search_fields_of(filters_, to_day_));
  if (!query) return std::move(query).take_error();
  base_query_ = std::move(query).value();
  auto client = connect_imap(source_, options);
  if (!client) return std::move(client).take_error();
  auto logged_in = imap_login(std::move(client).value(), source_);
  if (!logged_in) return std::move(logged_in).take_error();
  client_.emplace(std::move(logged_in).value());
  return {};
}

Status SourceReader::make_folder_list(const std::vector<std::string>& named, bool delimiters) {
  if (!named.empty()) {
    folder_list_ = named;
    named_folders_ = named.size();
    if (!delimiters) return {};
    auto delimiter = root_delimiter(*client_);
    if (!delimiter) return std::move(delimiter).take_error();
    for (const auto& name : folder_list_) delimiters_[name] = *delimiter;
    return {};
  }
  auto boxes = client_->list("", "*");
  if (!boxes) return std::move(boxes).take_error();
  named_folders_ = boxes->size();  // the completion line counts every name the server listed
  for (const auto& box : *boxes) {
    if (!is_selectable(box)) continue;
    folder_list_.push_back(box.name);
    delimiters_[box.name] = delimiter_of(box);
  }
  return {};
}

// EXAMINE and UID SEARCH of a folder, sent together; a delta start comes from the UIDVALIDITY
// STATUS reported. Without that, a delta search waits for EXAMINE: it says what is wrong with
// the folder, or gives the UIDVALIDITY.
Status SourceReader::send_search(Surveyed& f) {
  f.asked_at = UtcDateTime::now();
  f.uids.clear();
  f.info = {};
  auto examined = client_->send_examine(f.name, f.info);
  if (!examined) return std::move(examined).take_error();
  f.examined = *examined;
  f.searched = {};
  std::optional<uint32_t> uid_validity;
  if (f.status) {
    uid_validity = f.status->uid_validity;
  } else if (f.last) {
    Status st = client_->wait(f.examined);
    f.examined = {};
    if (!st) {
      f.refused = st.error();
      return {};
    }
    uid_validity = f.info.uid_validity;
  }
  SearchQuery query = base_query_;
  f.delta = {};
  if (f.last) {
    f.delta = delta_start(*f.last, uid_validity);
    add_delta(query, f.delta);
  }
  auto searched = client_->send_uid_search(query.args, query.utf8, f.uids);
  if (!searched) return std::move(searched).take_error();
  f.searched = *searched;
  return {};
}

// The answers of a folder's search (`found`: the UID SEARCH's); false when the folder is passed
// over.
Result<bool> SourceReader::land_search(Surveyed& f, Status found) {
  Status examined = f.refused ? err(*f.refused) : client_->wait(f.examined);
  if (!examined) {
    if (is_passable_folder(f.name)) return false;
    return std::move(examined).take_error();
  }
  if (!found) return std::move(found).take_error();
  if (f.last && f.status && f.info.uid_validity != f.status->uid_validity) {
    // It changed after STATUS: the delta start comes from what EXAMINE says now.
    f.status.reset();
    if (Status st = send_search(f); !st) return std::move(st).take_error();
    return land_search(f, client_->wait(f.searched));
  }
  return true;
}

// The folder of a surveyed mail folder (none for an empty one when empty folders are left out).
void SourceReader::add_surveyed(Surveyed&& f) {
  SourceFolder folder;
  folder.folder = f.name;
  if (auto d = delimiters_.find(f.name); d != delimiters_.end()) folder.delimiter = d->second;
  folder.searched_at = f.asked_at;
  if (f.last) {
    folder.done_through = f.delta.after_uid.value_or(0);
    folder.in_doubt = f.last->in_doubt || f.delta.since.has_value();
    folder.finished_at = f.last->last_sync_date;
  }
  if (f.search) {
    folder.uid_validity = f.info.uid_validity;
    keep_uids_after(f.uids, f.delta);
    // Read in UID order, so the history can say how far a folder got.
    std::sort(f.uids.begin(), f.uids.end());
    folder.uids = std::move(f.uids);
  } else {
    folder.uid_validity = f.status->uid_validity;
    folder.uid_next = f.status->uid_next;
    folder.counted = *f.status->messages;
  }
  if (folder.size() == 0 && filters_.exclude_empty_folders) return;
  total_ += static_cast<uint32_t>(folder.size());
  folders_.push_back(std::move(folder));
}

Status SourceReader::survey(const std::vector<std::string>& named, const SurveyPlan& plan) {
  run_name_ = plan.run_name;
  if (Status st = make_folder_list(named, plan.delimiters); !st) return st;
  std::vector<Surveyed> folders;
  for (const std::string& name : folder_list_)
    if (!is_virtual_folder_id(name)) folders.emplace_back().name = name;
  const bool plain = plan.count_by_status && base_query_.args.size() == 1 && !base_query_.utf8;
  static constexpr std::string_view kItems[] = {"MESSAGES", "UIDNEXT", "UIDVALIDITY"};
  size_t next = 0;
  std::deque<Surveyed*> asked;  // folders whose STATUS is on its way, in sending order
  ImapPipeline run;
  run.send_next = [&]() -> Result<std::optional<ImapTicket>> {
    while (next < folders.size()) {
      Surveyed& f = folders[next++];
      if (plan.history) f.last = plan.history(f.name);
      f.search = !plain || f.last;
      if (!plan.count_by_status || (!plain && !f.last))
        continue;  // STATUS would tell nothing the search needs
      f.asked_at = UtcDateTime::now();
      auto t = client_->send_status(f.name, kItems, [&f](const ImapMailboxStatus& st) -> Status {
        if (!f.status) f.status = st;
        return {};
      });
      if (!t) return std::move(t).take_error();
      asked.push_back(&f);
      return std::optional(*t);
    }
    return std::optional<ImapTicket>();
  };
  run.take = [&](Status answer) -> Result<bool> {
    if (!answer && !client_->is_open()) return std::move(answer).take_error();
    if (!answer) asked.front()->status.reset();  // EXAMINE tells what is wrong with the folder
    asked.pop_front();
    return true;
  };
  if (Status st = client_->run_pipeline(run); !st) return st;
  for (Surveyed& f : folders)
    if (!f.status || !f.status->messages || !f.status->uid_next || !f.status->uid_validity)
      f.search = true;
  if (Status st = search_folders(folders); !st) return st;
  return list_virtual(plan);
}

// The folders that are searched are opened and searched pipelined; every folder is added in
// folder order once its answers are in.
Status SourceReader::search_folders(std::vector<Surveyed>& folders) {
  size_t sent = 0, added = 0;
  auto add_through = [&](size_t end) {
    for (; added < end; ++added)
      if (!folders[added].search) add_surveyed(std::move(folders[added]));
  };
  auto next_searched = [&](size_t k) {
    while (k < folders.size() && !folders[k].search) ++k;
    return k;
  };
  ImapPipeline run;
  run.send_next = [&]() -> Result<std::optional<ImapTicket>> {
    sent = next_searched(sent);
    if (sent == folders.size()) return std::optional<ImapTicket>();
    Surveyed& f = folders[sent++];
    if (Status st = send_search(f); !st) return std::move(st).take_error();
    return std::optional(f.searched);
  };
  run.take = [&](Status found) -> Result<bool> {
    const size_t i = next_searched(added);
    add_through(i);
    auto kept = land_search(folders[i], std::move(found));
    if (!kept) return std::move(kept).take_error();
    if (*kept) add_surveyed(std::move(folders[i]));
    added = i + 1;
    return true;
  };
  if (Status st = client_->run_pipeline(run); !st) return st;
  add_through(folders.size());
  return {};
}

Status SourceReader::list_virtual(const SurveyPlan& plan) {
  if (!plan.virtual_folders) return {};
  for (const std::string& id : plan.virtual_folders(folder_list_)) {
    auto items = list_virtual_items(source_, id, control_);
    // A stop breaks off the listing's request: the run ends as stopped.
    if (!items && control_->get() == Control::Stopped) {
      stopped_ = true;
      return {};
    }
    // A listing that fails would silently carry nothing: end before anything is written.
    if (!items) {
      if (plan.listing_failed) return plan.listing_failed(id, items.error());
      return std::move(items).take_error();
    }
    if (items->empty()) continue;
    SourceFolder folder;
    folder.folder = id;
    folder.is_virtual = true;
    folder.items = std::move(items).value();
    total_ += static_cast<uint32_t>(folder.items.size());
    folders_.push_back(std::move(folder));
  }
  return {};
}

Status SourceReader::open_folder(SourceFolder& folder) {
  ImapSelectInfo info;
  auto examined = client_->send_examine(folder.folder, info);
  if (!examined) return std::move(examined).take_error();
  std::vector<uint32_t> uids;
  ImapTicket searched;
  if (folder.uid_next && *folder.uid_next > 1) {
    const ImapSearchArg below_next[] = {
        ImapSearchArg::atom("UID"), ImapSearchArg::atom(fmt::format("1:{}", *folder.uid_next - 1))};
    auto sent = client_->send_uid_search(below_next, false, uids);
    if (!sent) return std::move(sent).take_error();
    searched = *sent;
  }
  if (Status st = client_->wait(*examined); !st) return st;
  Status found = client_->wait(searched);
  if (info.uid_validity != folder.uid_validity)
    return err(fmt::format("The folder {} changed its UIDVALIDITY during the {}", folder.folder,
                           run_name_));
  if (!found) return found;
  if (folder.uid_next) {
    std::sort(uids.begin(), uids.end());
    folder.uids = std::move(uids);
  }
  return {};
}

Status SourceReader::inspect_headers(
    const std::vector<uint32_t>& uids, const FetchPass& pass,
    const std::function<void(size_t index, const InspectedMessage& message)>& decide) {
  // A ring of one slot per message a command in flight may ask for: message i's slot is free
  // again once its command was taken, before the command that reuses it is sent.
  std::vector<InspectedMessage> slots(pass.chunk * pass.depth);
  auto slot = [&slots](size_t i) -> InspectedMessage& { return slots[i % slots.size()]; };
  return fetch_chunks(
      uids, pass,
      [&uids, &slot](size_t from, size_t to) -> ImapFetchCallback {
        return [&uids, &slot, from, to](const ImapFetchView& v) -> Status {
          for (size_t i = from; i < to; ++i)
            if (v.uid == uids[i]) slot(i).take(v);
          return {};
        };
      },
      [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
          decide(i, slot(i));
          slot(i) = {};
        }
        return true;
      });
}

Status SourceReader::fetch_chunks(
    const std::vector<uint32_t>& uids, const FetchPass& pass,
    const std::function<ImapFetchCallback(size_t from, size_t to)>& chunk_callback,
    const std::function<bool(size_t from, size_t to)>& answered) {
  size_t asked = 0, taken = 0;
  ImapPipeline run;
  run.depth = pass.depth;
  run.send_next = [&]() -> Result<std::optional<ImapTicket>> {
    if (asked == uids.size()) return std::optional<ImapTicket>();
    const size_t from = asked, to = std::min(from + pass.chunk, uids.size());
    auto ticket =
        client_->send_uid_fetch(uid_set(uids, from, to), pass.items, chunk_callback(from, to));
    if (!ticket) return std::move(ticket).take_error();
    asked = to;
    return std::optional(*ticket);
  };
  run.take = [&](Status answer) -> Result<bool> {
    if (!answer) return std::move(answer).take_error();
    const size_t from = taken;
    taken = std::min(from + pass.chunk, uids.size());
    return answered(from, taken);
  };
  return client_->run_pipeline(run);
}

bool SourceReader::may_go() {
  if (await_run_permission(*control_) == RunDecision::Go) return true;
  stopped_ = true;
  return false;
}

Status SourceReader::read_items(const SourceFolder& folder, std::string_view failure_prefix,
                                const std::function<Status(std::string_view message)>& take) {
  if (!virtual_item_placeholder(folder.folder)) return {};
  for (const EmailSummary& row : folder.items) {
    if (!may_go()) return {};
    auto message = virtual_item_message(source_, folder.folder, row, control_);
    if (!message && control_->get() == Control::Stopped) {
      stopped_ = true;  // the stop broke off the item's request
      return {};
    }
    if (!message) return err(std::string(failure_prefix) + message.error());
    if (Status st = take(*message); !st) return st;
  }
  return {};
}

}  // namespace qo
