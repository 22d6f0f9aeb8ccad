// ScheduleManager: the job scheduler's shared state (the schedule folder, the cron scheduler and
// the queue of runs), the registration of one job, and the start-up steps.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/command.h"
#include "records/result.h"
#include "records/scheduled_job.h"
#include "schedule_manager/cron_scheduler.h"
#include "schedule_manager/firing_lock.h"
#include "schedule_manager/job_runner.h"
#include "schedule_manager/schedule_watcher.h"

namespace qo {

struct ScheduleManager {
  explicit ScheduleManager(RunServices services,
                           std::unique_ptr<CronScheduler> cron = std::make_unique<CronScheduler>())
      : dir(services.dir),
        firing_lock(services.dir),
        runner(std::move(services)),
        scheduler(std::move(cron)) {}
  // The file is no longer read and the scheduler stops firing before the runner goes.
  ~ScheduleManager() {
    watcher.stop();
    scheduler->shutdown();
  }

  const std::filesystem::path dir;  // the folder of "schedules.json"
  // Held by the one instance whose registrations run their jobs (see FiringLock).
  FiringLock firing_lock;
  JobRunner runner;
  std::unique_ptr<CronScheduler> scheduler;

  // What each registration was made from, by id: the job as stored, its last run left out (the
  // bookkeeping of a run is no change of the job); and the stored jobs already reported as
  // refused, so a job is reported once. Guarded by `registered_mu`.
  std::mutex registered_mu;
  std::map<std::string, ScheduledJob> registered;
  std::vector<ScheduledJob> refused;
  // Reads the file again when another process changed it (started for a program that fires).
  ScheduleWatcher watcher;
};

// The firing of a registered job: queues a run of a fresh copy of `job` (see JobRunner) when this
// instance holds the firing lock or can take it now. True when the run was queued; false when
// another running instance holds the lock (and runs the job there) or a run of the job waits.
bool schedule_job_callback(ScheduleManager& manager, const ScheduledJob& job);

// Registers `job` under its id, replacing an earlier registration of that id (which never fires
// again). Error: the cron expression's text (see parse_cron_expression); nothing changes then.
Status schedule_job(ScheduleManager& manager, const ScheduledJob& job);

// Brings the registrations in line with the stored jobs `config` (in file order; of jobs sharing
// an id the last counts): registers a job that is new or changed (its last run aside), ends the
// registration of an id no longer stored, keeps the rest as they are (their next times too). A job
// whose expression is refused is reported on standard error as "Failed to schedule job {id}:
// {error}" (once for each refused version of it) and skipped; an earlier registration of its id
// ends. Never fails.
void sync_registrations(ScheduleManager& manager, const ScheduleConfig& config);

// The start-up steps: moves the secrets that jobs stored by an earlier build hold into the system
// keyring (move_stored_secrets_to_keyring), builds the ScheduleManager for `dir` (runs report
// through `ctx`'s states and handle; exports through `export_run`, else export_with_converter),
// starts the cron scheduler when `fire` is true (and then tries to take the firing lock, which a
// firing tries again while another instance holds it), registers every stored job in file order
// (sync_registrations) and only then puts the manager into `ctx`. With `fire` true it also watches
// the file from then on: a change another process makes is registered within about `watch_interval`
// (sync_registrations). With `fire` false (a one-shot process) the commands work but no job ever
// fires.
void start_job_scheduler(AppContext& ctx, const std::filesystem::path& dir, bool fire,
                         ExportRunFn export_run = {},
                         std::chrono::milliseconds watch_interval = kScheduleWatchInterval);

// The manager put into `ctx` by start_job_scheduler; null before that. Safe from any thread.
std::shared_ptr<ScheduleManager> schedule_manager_of(const AppContext& ctx);
void publish_schedule_manager(AppContext& ctx, std::shared_ptr<ScheduleManager> manager);

}  // namespace qo
