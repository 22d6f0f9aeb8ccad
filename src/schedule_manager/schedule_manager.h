// ScheduleManager: the job scheduler's shared state (the schedule folder, the cron scheduler and
// the queue of runs), the registration of one job, and the start-up steps.
#pragma once

#include <filesystem>
#include <memory>

#include "records/command.h"
#include "records/result.h"
#include "records/scheduled_job.h"
#include "schedule_manager/cron_scheduler.h"
#include "schedule_manager/job_runner.h"

namespace qo {

struct ScheduleManager {
  explicit ScheduleManager(RunServices services,
                           std::unique_ptr<CronScheduler> cron = std::make_unique<CronScheduler>())
      : dir(services.dir), runner(std::move(services)), scheduler(std::move(cron)) {}
  // The scheduler stops firing before the runner goes.
  ~ScheduleManager() { scheduler->shutdown(); }

  const std::filesystem::path dir;  // the folder of "schedules.json"
  JobRunner runner;
  std::unique_ptr<CronScheduler> scheduler;
};

// The firing of a registered job: queues a run of a fresh copy of `job` (see JobRunner).
void schedule_job_callback(ScheduleManager& manager, const ScheduledJob& job);

// Registers `job` under its id, replacing an earlier registration of that id (which never fires
// again). Error: the cron expression's text (see parse_cron_expression); nothing changes then.
Status schedule_job(ScheduleManager& manager, const ScheduledJob& job);

// The start-up steps: builds the ScheduleManager for `dir` (runs report through `ctx`'s states
// and handle; exports through `export_run`, else export_with_converter), starts the cron scheduler
// when `fire` is true, registers every stored job in file order and only then puts the manager into
// `ctx`. A job that cannot be registered is reported on standard error as "Failed to schedule job
// {id}: {error}" and skipped. With `fire` false (a one-shot process) the commands work but no job
// ever fires.
void start_job_scheduler(AppContext& ctx, const std::filesystem::path& dir, bool fire,
                         ExportRunFn export_run = {});

// The manager put into `ctx` by start_job_scheduler; null before that. Safe from any thread.
std::shared_ptr<ScheduleManager> schedule_manager_of(const AppContext& ctx);
void publish_schedule_manager(AppContext& ctx, std::shared_ptr<ScheduleManager> manager);

}  // namespace qo
