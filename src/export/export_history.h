// The sync history of one export run: where a delta run starts in each folder, and how far each
// folder got, counting only the messages the converter confirmed as written. A folder's entry
// moves up to the highest UID below which every message was written or left out by the filters,
// and never back. It is written while a folder is exported (at most once a second), so a run that
// is killed is resumed close to where it got. Its date is the time the folder was searched once
// every message of the folder is in; until then it keeps the date of the last run that finished
// the folder (none: the start of the epoch), since a delta run whose UIDs no longer hold starts
// from that date. An entry written before the folder is whole is marked in doubt: messages above
// its UID may have been written without being confirmed (the converter goes on with what it was
// handed when the program is killed, or is killed between naming a file and saying so). A run
// that starts in such a folder, or by date, hands its messages over as in doubt, so the converter
// keeps the identical files of the earlier run rather than writing them twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/rfc3339.h"
#include "source_reading/source_reader.h"
#include "source_reading/sync_history.h"

namespace qo {

class ExportHistory {
 public:
  // `written(n)`: whether the n-th message handed over (from 1) is confirmed written; without it
  // every message handed over counts as written. Without `data_dir` nothing is read or written.
  ExportHistory(std::optional<std::filesystem::path> data_dir, HistoryKey key,
                std::function<bool(uint64_t)> written = {});

  // The folder's entry, when the history is kept and has one: as the file held it when the
  // first entry was asked for (the survey asks for them all before this run writes any).
  std::optional<FolderSyncState> entry(std::string_view folder) const;

  // The folders the run found, before it hands over any message: the entry of every mail folder
  // with messages to export is written as in doubt from where the folder starts (in one write),
  // unless it says so already, so that a run that ends any way at all leaves them in doubt.
  void begin_run(const std::vector<SourceFolder>& folders);
  // The mail folder about to be exported: the UIDs its search found, the date of the last run
  // that finished it (from its entry), and whether an earlier run may have written some of its
  // messages.
  void begin_folder(const SourceFolder& folder);
  // Whether the messages of `folder` handed over now may have been written by an earlier run:
  // it is the folder begun last, and that one was begun in doubt.
  bool in_doubt(std::string_view folder) const;
  // In the folder begun last: `uid` was handed over as the n-th message of the run, or left out
  // (by the filters, or because the server no longer has it).
  void handed_over(uint32_t uid, uint64_t n);
  void left_out(uint32_t uid);

  // Writes the entry of every folder that got further than when it was last written. A failed
  // write only means the next delta run starts from an older point.
  void record();
  // record(), when a second or more has passed since it last ran.
  void record_when_due();

 private:
  struct Folder {
    std::string name;
    std::vector<uint32_t> uids;  // ascending
    std::optional<uint32_t> uid_validity;
    UtcDateTime searched_at;
    std::optional<UtcDateTime> finished_at;
    bool in_doubt = false;  // an earlier run may have written some of its messages
    std::unordered_map<uint32_t, uint64_t> taken;  // UID -> message number, 0 when left out
    std::optional<uint32_t> recorded;              // the last UID written to the history
  };
  std::optional<uint32_t> reached(const Folder& folder) const;

  std::optional<std::filesystem::path> data_dir_;
  HistoryKey key_;
  std::function<bool(uint64_t)> written_;
  std::vector<Folder> folders_;
  RunHistory read_;  // this key's entries, read at the first entry()
  std::chrono::steady_clock::time_point last_record_ = std::chrono::steady_clock::now();
};

}  // namespace qo
