// The scheduled run of a job: a migration into its target mailbox or an export through the
// converter, announced by desktop notifications, reported on failure as "export-error", and
// recorded in the stored job ("last_run", "last_status") with "schedules-updated" afterwards.
//
// One run at a time: runs wait in a queue with one thread. A run starts only when no migration or
// export is going (none of the progress record's `is_running`, whoever started it); until then it
// waits, and it never touches the control byte of the run that is going. A job has at most one run
// waiting: a firing while one is waiting is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/app_handle.h"
#include "core/shared_state.h"
#include "imap_service/account_config.h"
#include "records/filter_settings.h"
#include "records/result.h"
#include "records/scheduled_job.h"

namespace qo {

// An export run in place of export_with_converter (tests hand in their own): (app, source,
// folders, format, output path, filters, control byte, progress). Its result is the run's result.
using ExportRunFn =
    std::function<Status(AppHandle* app, AccountConfig source, std::vector<std::string> folders,
                         std::string format, std::string output_path, FilterSettings filters,
                         std::shared_ptr<ControlByte> control, ProgressManager progress)>;

// What runs use of the running application.
struct RunServices {
  AppHandle* app = nullptr;  // notifications and events; may be null
  MigrationManager migration;
  ProgressManager progress;
  std::filesystem::path dir;                 // "schedules.json" and the sync history
  ExportRunFn export_run;                    // none: export_with_converter
  std::chrono::milliseconds busy_poll{250};  // how often a waiting run looks again
};

// One run from start to end, on the calling thread; the caller holds the run slot (the progress
// record's `is_running`, set by it) and this clears it in every outcome. In order:
//   - "Running scheduled job: {id}" on standard output;
//   - notification "Scheduled Task Started" / "Background {export|migration} for {user} has begun."
//     ({user}: the source's `user` when a JSON string, else "account");
//   - the accounts' secrets: each account object holding none gets those stored in the system
//     keyring for the job (job_with_secrets); when that fails (kSignInNotStoredText, or the
//     keyring's text) no connection is tried: the failure is announced as below with that text,
//     and the text is the job's `last_status`;
//   - export: the export run (whose envelope sets the control byte and refreshes the source's
//     token); then "Scheduled Export Completed" / "Backup for {user} finished
//     successfully.", or "export-error" with "Scheduled Export Failed: {error}" and the
//     notification "Scheduled Export Failed" / "Account: {user}\nError: {error}";
//   - migration: the run envelope (RunEnvelope: the control byte set to running, the source's and
//     the target's tokens refreshed when they have a refresh token, a failure ignored); without
//     `target_config` it then fails at once with "Missing target configuration" (no event, no
//     further notification); else the migration into `target_label`; then "Scheduled
//     Migration Completed" / "Migration for {user} finished successfully.", or "export-error" with
//     "Scheduled Migration Failed: {error}" and "Scheduled Migration Failed" / "Account:
//     {user}\nError: {error}";
//   - a run that a stop from the pages ended (it answers success, the control byte reads stopped):
//     "Scheduled Export Stopped" / "Backup for {user} was stopped before it finished.", or
//     "Scheduled Migration Stopped" / "Migration for {user} was stopped before it finished.";
//   - bookkeeping: when a job with this id is still stored, the first such job gets `last_run`
//     (local time "%Y-%m-%d %H:%M:%S") and `last_status` ("Success", "Stopped" or "Failed"), the
//     file is saved and "schedules-updated" (null) is emitted; else nothing is stored or emitted.
// Failures to notify, to emit or to save are ignored. Account secrets reach no output.
void run_scheduled_job(const ScheduledJob& job, const RunServices& services);

// The queue of runs and its one thread.
class JobRunner {
 public:
  explicit JobRunner(RunServices services);
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Queues a run of `job`; false (and nothing queued) when a run of the same id already waits or
  // the runner is shut down.
  bool enqueue(ScheduledJob job);
  // Drops the waiting runs and waits for the one in progress to end.
  void shutdown();
  const RunServices& services() const { return services_; }

 private:
  void run();
  bool take_run_slot();

  RunServices services_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<ScheduledJob> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qo
