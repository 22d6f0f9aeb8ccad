/*
 * Tracks how far an export got in each folder and writes it to the sync history. begin_run marks
 * folders in doubt. begin_folder opens a folder with sorted UIDs. handed_over and left_out record
 * each UID's fate in the folder begun last. record and record_when_due write progress, counting
 * only confirmed writes.
 */
#include "export/export_history.h"

#include <algorithm>

namespace qo {

ExportHistory::ExportHistory(std::optional<std::filesystem::path> data_dir, HistoryKey key,
                             std::function<bool(uint64_t)> written)
    : data_dir_(data_dir), key_(key), written_(std::move(written)), read_(data_dir, key) {}

std::optional<FolderSyncState> ExportHistory::entry(std::string_view folder) const {
  // The file is read once for all folders: read for each, it cost a run over thousands of
  // folders more than their survey.
  return read_.entry(folder);
}

void ExportHistory::begin_run(const std::vector<SourceFolder>& folders) {
  if (!data_dir_) return;
  FolderSyncStates states;
  // Virtual folders, folders already in doubt and folders without UIDs are skipped. The rest are
  // written as in doubt from their done_through, so a killed run leaves them marked.
  for (const SourceFolder& f : folders)
    if (!f.is_virtual && !f.in_doubt && !f.uids.empty())
      states.emplace_back(f.folder, FolderSyncState{f.finished_at.value_or(UtcDateTime{}),
                                                    f.done_through, f.uid_validity, true});
  // A failed write leaves the entries as they were: the run goes on all the same.
  if (!states.empty()) (void)update_folder_sync_states(*data_dir_, key_, states);
}

void ExportHistory::begin_folder(const SourceFolder& source) {
  Folder f{.name = source.folder,
           .uids = source.uids,
           .uid_validity = source.uid_validity,
           .searched_at = source.searched_at,
           .finished_at = source.finished_at,
           .in_doubt = source.in_doubt};
  // reached walks the UIDs in ascending order, and record takes back() as the highest, so the
  // order matters.
  std::sort(f.uids.begin(), f.uids.end());
  folders_.push_back(std::move(f));
}

bool ExportHistory::in_doubt(std::string_view folder) const {
  return !folders_.empty() && folders_.back().in_doubt && folders_.back().name == folder;
}

void ExportHistory::handed_over(uint32_t uid, uint64_t n) {
  if (!folders_.empty()) folders_.back().taken.emplace(uid, n);
}

void ExportHistory::left_out(uint32_t uid) {
  if (!folders_.empty()) folders_.back().taken.emplace(uid, 0);
}

std::optional<uint32_t> ExportHistory::reached(const Folder& folder) const {
  std::optional<uint32_t> last;
  for (uint32_t uid : folder.uids) {
    auto it = folder.taken.find(uid);
    if (it == folder.taken.end()) break;
    // Stops at the first UID not yet taken, or at one whose message number is unconfirmed.
    // Left-out UIDs (0) always pass. For example, with uids 3,5,7, where 3 is written, 5 is left
    // out and 7 is unconfirmed, the result is 5.
    if (it->second != 0 && written_ && !written_(it->second)) break;
    last = uid;
  }
  return last;
}

void ExportHistory::record() {
  last_record_ = std::chrono::steady_clock::now();
  if (!data_dir_) return;
  // Every folder that got further goes into one write of the file.
  FolderSyncStates states;
  std::vector<std::pair<Folder*, uint32_t>> moved;
  for (Folder& folder : folders_) {
    if (folder.recorded && *folder.recorded == folder.uids.back()) continue;  // whole already
    std::optional<uint32_t> last = reached(folder);
    if (!last || (folder.recorded && *folder.recorded >= *last)) continue;
    // A whole folder takes its search date and is not in doubt. A partial one keeps its last
    // finishing date (the epoch when there is none) and stays in doubt.
    const bool whole = *last == folder.uids.back();
    states.emplace_back(
        folder.name,
        FolderSyncState{whole ? folder.searched_at : folder.finished_at.value_or(UtcDateTime{}),
                        last, folder.uid_validity, !whole});
    moved.emplace_back(&folder, *last);
  }
  if (states.empty() || !update_folder_sync_states(*data_dir_, key_, states)) return;
  // recorded moves only after a successful write, so the next record retries a failed one.
  for (auto [folder, last] : moved) folder->recorded = last;
}

void ExportHistory::record_when_due() {
  if (std::chrono::steady_clock::now() - last_record_ >= std::chrono::seconds(1)) record();
}

}  // namespace qo
