// The reading side that a migration and an export share: the source account connected, its
// folders listed and surveyed in one pipelined pass (with the delta start of each), each mail
// folder opened again when its turn comes, and the virtual folders' items read one by one, with
// the control check before each. Where a message goes (the target's APPEND batches, the
// converter) is the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_items/virtual_items.h"
#include "core/shared_state.h"
#include "imap_service/account_config.h"
#include "imap_service/connect.h"
#include "imap_service/imap_client.h"
#include "records/filter_settings.h"
#include "records/result.h"
#include "records/rfc3339.h"
#include "source_reading/message_filters.h"
#include "source_reading/search_query.h"
#include "source_reading/sync_history.h"

namespace qo {

// A folder the survey found: a mail folder's UIDs (or, counted by STATUS, how many it holds
// below its UIDNEXT), or a virtual folder's items.
struct SourceFolder {
  std::string folder;
  std::optional<std::string> delimiter;  // the source's hierarchy delimiter for this folder
  bool is_virtual = false;
  std::vector<uint32_t> uids;  // mail folder, ascending
  std::optional<uint32_t> uid_validity;
  UtcDateTime searched_at;  // when the UIDs were searched
  // Where a delta run starts: every chosen message at or below this UID was taken before.
  uint32_t done_through = 0;
  // The date of the last finished run, kept in the entries written while the folder is copied.
  std::optional<UtcDateTime> finished_at;
  // Some of the messages may be in the target already: an earlier run ended while appending
  // above `done_through`, or the delta run starts by date (the UIDs of the entry no longer hold,
  // or it has none), which takes again what the last run took since the day before it.
  bool in_doubt = false;
  std::vector<EmailSummary> items;  // virtual folder
  // A folder whose every message is chosen, counted by STATUS: its UIDs below `uid_next` are
  // searched when it is opened.
  std::optional<uint32_t> uid_next;
  uint32_t counted = 0;

  size_t size() const {
    if (is_virtual) return items.size();
    return uid_next ? counted : uids.size();
  }
};

// How a pass of UID FETCH commands over a folder's messages goes on the wire (the filters' header
// pass, an export's bodies): `items` for `chunk` messages a command, at most `depth` commands in
// flight.
struct FetchPass {
  std::string_view items;
  size_t chunk = 1;
  size_t depth = 1;
};

// What a run asks of the survey.
struct SurveyPlan {
  // The run's own words in "The folder {} changed its UIDVALIDITY during the {run}".
  std::string run_name;
  // Count a folder whose every message is chosen by STATUS (opened once, when read); else every
  // folder is opened and searched in the survey.
  bool count_by_status = true;
  // The hierarchy delimiter of each folder (LIST "" "" when the folders are named).
  bool delimiters = false;
  // A delta run's history entry of a folder (none: the folder is read whole).
  std::function<std::optional<FolderSyncState>(const std::string& folder)> history;
  // Which virtual folder ids of the folder list are listed, in the order they are read.
  std::function<std::vector<std::string>(const std::vector<std::string>& folder_list)>
      virtual_folders;
  // The error of a failed listing (by default its own text).
  std::function<Error(const std::string& id, std::string why)> listing_failed;
};

class SourceReader {
 public:
  // `to_day`: whether the filters' date range takes in the TO date's day.
  SourceReader(const AccountConfig& source, const FilterSettings& filters,
               std::shared_ptr<ControlByte> control, ToDay to_day = kMigrationToDay)
      : source_(source), filters_(filters), control_(std::move(control)), to_day_(to_day) {}

  // Connects and logs in (within `options`' limits); first refuses filters that make no query
  // (build_search_query's errors).
  Status connect(const ImapConnectOptions& options = {});
  ImapClient& client() { return *client_; }

  // The folder list (`named`, or every selectable folder LIST "" "*" names), then pass 1: every
  // mail folder surveyed in one pipelined pass, the virtual folders listed. A folder STATUS counts
  // is opened only when read; a folder a query narrows (a filter, a delta start) is opened
  // read-only (EXAMINE) and searched now, after a STATUS for its UIDVALIDITY in a delta run; a
  // folder STATUS does not answer is searched as well. A delta run searches only the UIDs above
  // the entry's last UID when the folder's UIDVALIDITY is the one recorded, else since one day
  // before the entry's date. A folder EXAMINE refuses is passed over when is_passable_folder says
  // so, else ends the run. Empty folders are left out with excludeEmptyFolders. The folders
  // follow the folder list's order (the first error too); the virtual ones come last. A stop
  // breaks off a virtual folder's listing: the survey then ends with success and stopped() true.
  // Errors: a search text's line-break error; the client's text of a failed LIST, STATUS,
  // EXAMINE or UID SEARCH; a failed listing's (see SurveyPlan::listing_failed).
  Status survey(const std::vector<std::string>& named, const SurveyPlan& plan);

  std::vector<SourceFolder>& folders() { return folders_; }
  const std::vector<SourceFolder>& folders() const { return folders_; }
  uint32_t total() const { return total_; }
  // How many names the folder list started from (every name LIST gave, when none were named).
  size_t named_folders() const { return named_folders_; }

  // Opens a mail folder to read it (EXAMINE) and, for a folder counted by STATUS, searches its
  // UIDs below the UIDNEXT STATUS reported, both in one round trip. Its UIDVALIDITY must be the
  // one the survey saw, else "The folder {} changed its UIDVALIDITY during the {run}".
  Status open_folder(SourceFolder& folder);

  // The filters' header pass over `uids` of the open folder, as `pass` says: `decide` gets each
  // message's header and structure (InspectedMessage::found() false: the server no longer has
  // it) by its index in `uids`, in that order, once its command was answered; a message split
  // over several responses is taken whole. Errors: the client's text of a failed UID FETCH.
  Status inspect_headers(
      const std::vector<uint32_t>& uids, const FetchPass& pass,
      const std::function<void(size_t index, const InspectedMessage& message)>& decide);

  // UID FETCH `pass.items` over `uids` of the open folder, `pass.chunk` messages a command, at
  // most `pass.depth` commands in flight. `chunk_callback(from, to)` gives what takes the
  // responses of the command for uids[from, to); `answered(from, to)` runs once that command was
  // answered, in sending order, and false from it ends the pass with success (commands sent after
  // it stay in flight). Errors: the client's text of a failed UID FETCH, or the first error a
  // response callback returns.
  Status fetch_chunks(
      const std::vector<uint32_t>& uids, const FetchPass& pass,
      const std::function<ImapFetchCallback(size_t from, size_t to)>& chunk_callback,
      const std::function<bool(size_t from, size_t to)>& answered);

  // The control check before each message or item: paused waits, stopped gives false (and
  // stopped() is true from then on).
  bool may_go();
  bool stopped() const { return stopped_; }

  // Each virtual item of `folder` as its item message, in order, with the control check before
  // each (a stop ends with success, also one that breaks off an item's request). Errors:
  // "{failure_prefix}{why}" of an item that could not be read, and the first error `take` returns.
  Status read_items(const SourceFolder& folder, std::string_view failure_prefix,
                    const std::function<Status(std::string_view message)>& take);

 private:
  struct Surveyed;
  Status make_folder_list(const std::vector<std::string>& named, bool delimiters);
  Status send_search(Surveyed& f);
  Result<bool> land_search(Surveyed& f, Status found);
  Status search_folders(std::vector<Surveyed>& folders);
  void add_surveyed(Surveyed&& f);
  Status list_virtual(const SurveyPlan& plan);

  const AccountConfig& source_;
  const FilterSettings& filters_;
  std::shared_ptr<ControlByte> control_;
  ToDay to_day_;
  std::optional<ImapClient> client_;
  SearchQuery base_query_;
  std::string run_name_;
  std::vector<std::string> folder_list_;
  std::map<std::string, std::optional<std::string>> delimiters_;
  size_t named_folders_ = 0;
  std::vector<SourceFolder> folders_;
  uint32_t total_ = 0;
  bool stopped_ = false;
};

// `uids` from index `from` up to `to` as a UID set, runs of consecutive UIDs as ranges ("3:7,9").
std::string uid_set(const std::vector<uint32_t>& uids, size_t from, size_t to);

// The hierarchy delimiter of a server's personal namespace (LIST "" ""), or none.
Result<std::optional<std::string>> root_delimiter(ImapClient& client);

}  // namespace qo
