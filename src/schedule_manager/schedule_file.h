// "schedules.json": the stored scheduled jobs ({"jobs": [...]}, pretty JSON), the only store of
// jobs; every reader and writer goes through these functions.
//
// The file is written whole through a temporary file in the same folder and a rename (file 0600,
// folder 0700); temporary files "schedules.json.tmp-<pid>" left by a process that ended are removed
// at the next write. Every load and every read-modify-write runs under one lock shared by every
// process of the program (an advisory lock on "schedules.json.lock" beside the file, 0600), so
// the scheduling commands, other processes and the runs' bookkeeping never overwrite each other's
// changes. Waiting for that lock is bounded (kScheduleLockWait).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "records/result.h"
#include "records/scheduled_job.h"

namespace qo {

inline constexpr std::string_view kSchedulesFile = "schedules.json";
inline constexpr std::string_view kSchedulesLockFile = "schedules.json.lock";
// How long a read or a read-modify-write waits for another process to release the lock.
inline constexpr std::chrono::seconds kScheduleLockWait{30};
// The text of an update that could not get the lock in time.
inline constexpr char kScheduleLockBusyText[] =
    "Schedule file is in use by another process; try again";

// What tells one version of "schedules.json" from another: every write replaces the file, so its
// inode, size and change time move. All zero when there is no file.
struct ScheduleFileStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const ScheduleFileStamp&) const = default;
};

// `dir` joined with "schedules.json", after creating `dir` and its missing parents (0700); a
// failure to create them is ignored (the read or write that follows fails on its own). An empty
// `dir` gives the bare file name, relative to the current directory.
std::filesystem::path schedules_path(const std::filesystem::path& dir);

// The stored jobs in file order; no jobs when the file is missing or cannot be read or parsed
// (not UTF-8, a byte-order mark, not the record's shape, text after the object). Never fails and
// never changes the file.
ScheduleConfig load_schedules(const std::filesystem::path& dir);

// The stored jobs and the stamp of the file they were read from, handed to `use` while the lock
// is still held, so nothing changes the file before `use` returns. Reads as load_schedules; when
// the lock cannot be had in time the file is read without it.
void use_schedules(const std::filesystem::path& dir,
                   const std::function<void(const ScheduleConfig&, const ScheduleFileStamp&)>& use);

// The stamp of "schedules.json" in `dir` now (one stat, no lock, nothing created).
ScheduleFileStamp schedule_file_stamp(const std::filesystem::path& dir);

// Rewrites the whole file with `config` in the pretty form. Error: the operating system's text
// of the failed step.
Status save_schedules(const std::filesystem::path& dir, const ScheduleConfig& config);

// One read-modify-write under the lock: loads the jobs, lets `change` edit them and saves them
// when it returns true. A file that exists but cannot be read or parsed counts as no jobs; before
// anything is saved over it, it is renamed aside ("schedules.json.unreadable-<UTC time>") and a
// warning names the new name. Errors: the save's text, kScheduleLockBusyText, or "Schedule file
// could not be read and not be moved aside: {}" (nothing is saved then). Returns whether `change`
// asked for the save.
Result<bool> update_schedules(const std::filesystem::path& dir,
                              const std::function<bool(ScheduleConfig&)>& change);

// A complete copy of a job, the filters and both account objects included.
ScheduledJob clone_scheduled_job(const ScheduledJob& job);

}  // namespace qo
