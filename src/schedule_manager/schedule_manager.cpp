/*
 * Registers the stored jobs with the scheduler and keeps ScheduleManager::registered in step with
 * the schedule file. Each registration's callback hands a copy of its job to the runner, but only
 * while this process holds the firing lock. sync_registrations compares each id's last stored job
 * against its registered form, re-registering only what changed and reporting refused expressions
 * once per version. Start-up first moves leftover secrets into the keyring, then optionally starts
 * the scheduler and the file watcher. It publishes the manager only after the first sync, with
 * publication guarded by a mutex.
 */
#include "schedule_manager/schedule_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/log.h"
#include "schedule_manager/job_secrets.h"
#include "schedule_manager/schedule_file.h"

namespace qo {
namespace {

constexpr std::string_view kLogTarget = "quorvane_ostrevan::schedule_manager";

// Guards AppContext::schedule, which the start-up thread sets while commands may read it.
std::mutex& publish_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

bool schedule_job_callback(ScheduleManager& manager, const ScheduledJob& job) {
  // When another instance holds the firing lock, the run is skipped here and left to that
  // instance.
  if (!manager.firing_lock.hold()) {
    log_info(kLogTarget, fmt::format("Job {} runs in the other running instance", job.id));
    return false;
  }
  return manager.runner.enqueue(clone_scheduled_job(job));
}

namespace {

// The job as far as its registration goes: what a run records afterwards left out.
ScheduledJob registered_form(const ScheduledJob& job) {
  ScheduledJob form = clone_scheduled_job(job);
  // These are cleared so a run writing its own results into the file does not look like a changed
  // job and trigger a re-registration.
  form.last_run.reset();
  form.last_status.reset();
  return form;
}

// Registers `job` under its id; the caller holds registered_mu.
Status register_locked(ScheduleManager& manager, const ScheduledJob& job) {
  // The expression is parsed first, so a refused job is neither added to the scheduler nor
  // recorded in `registered`.
  auto cron = parse_cron_expression(job.cron_expression);
  if (!cron) return std::move(cron).take_error();
  ScheduleManager* m = &manager;
  manager.scheduler->add(job.id, *cron,
                         [m, job = clone_scheduled_job(job)] { schedule_job_callback(*m, job); });
  manager.registered.insert_or_assign(job.id, registered_form(job));
  return {};
}

void unregister_locked(ScheduleManager& manager, const std::string& id) {
  manager.scheduler->remove(id);
  manager.registered.erase(id);
}

// Reports a refused stored job on standard error, once per version of it.
void report_refused_locked(ScheduleManager& manager, const ScheduledJob& job,
                           const std::string& error) {
  ScheduledJob form = registered_form(job);
  // The comparison uses the registered form, so a refused job whose only change is run bookkeeping
  // is not reported again.
  if (std::find(manager.refused.begin(), manager.refused.end(), form) != manager.refused.end())
    return;
  manager.refused.push_back(std::move(form));
  std::fputs(fmt::format("Failed to schedule job {}: {}\n", job.id, error).c_str(), stderr);
}

}  // namespace

Status schedule_job(ScheduleManager& manager, const ScheduledJob& job) {
  std::lock_guard lock(manager.registered_mu);
  return register_locked(manager, job);
}

void sync_registrations(ScheduleManager& manager, const ScheduleConfig& config) {
  // Only the last job of each id counts. With [A1, B, A2] sharing id A between A1 and A2, A2 is
  // the one registered and A1 is skipped.
  std::map<std::string, const ScheduledJob*> stored;  // the last job of each id
  for (const auto& job : config.jobs) stored.insert_or_assign(job.id, &job);
  std::lock_guard lock(manager.registered_mu);
  // The ids are collected first because unregister_locked erases from `registered`, which the loop
  // above iterates.
  std::vector<std::string> gone;
  for (const auto& [id, form] : manager.registered)
    if (!stored.count(id)) gone.push_back(id);
  for (const auto& id : gone) unregister_locked(manager, id);
  for (const auto& job : config.jobs) {
    if (stored.at(job.id) != &job) continue;
    auto it = manager.registered.find(job.id);
    if (it != manager.registered.end() && it->second == registered_form(job)) continue;
    if (auto st = register_locked(manager, job); !st) {
      // This also drops any earlier registration of the id, so a job edited into a refused
      // expression stops running its old schedule.
      unregister_locked(manager, job.id);
      report_refused_locked(manager, job, st.error());
    }
  }
  // Forget refused versions no longer stored, so a job refused again later is reported again.
  std::erase_if(manager.refused, [&](const ScheduledJob& form) {
    auto it = stored.find(form.id);
    return it == stored.end() || registered_form(*it->second) != form;
  });
}

void start_job_scheduler(AppContext& ctx, const std::filesystem::path& dir, bool fire,
                         ExportRunFn export_run, std::chrono::milliseconds watch_interval) {
  // This runs before any job is registered or can fire, so the first runs already find their
  // secrets in the keyring.
  move_stored_secrets_to_keyring(dir);
  RunServices services;
  services.app = ctx.app;
  services.migration = ctx.migration;
  services.progress = ctx.progress;
  services.dir = dir;
  services.export_run = std::move(export_run);
  auto manager = std::make_shared<ScheduleManager>(std::move(services));
  if (fire) {
    (void)manager->firing_lock.hold();
    manager->scheduler->start();
  }
  ScheduleManager* m = manager.get();
  auto reread = [m] {
    ScheduleFileStamp read;
    // The sync and the stamp are taken under one hold of the file lock, so the stamp the watcher
    // starts from matches the jobs just registered.
    use_schedules(m->dir, [&](const ScheduleConfig& config, const ScheduleFileStamp& stamp) {
      sync_registrations(*m, config);
      read = stamp;
    });
    return read;
  };
  ScheduleFileStamp seen = reread();
  if (fire) manager->watcher.start(dir, seen, reread, watch_interval);
  // The manager is published last, so a command that finds it also finds the first sync already
  // done.
  publish_schedule_manager(ctx, std::move(manager));
}

std::shared_ptr<ScheduleManager> schedule_manager_of(const AppContext& ctx) {
  // Returns a copy of the pointer under the mutex. It is null until publish_schedule_manager has
  // run.
  std::lock_guard lock(publish_lock());
  return ctx.schedule;
}

void publish_schedule_manager(AppContext& ctx, std::shared_ptr<ScheduleManager> manager) {
  std::lock_guard lock(publish_lock());
  ctx.schedule = std::move(manager);
}

}  // namespace qo
