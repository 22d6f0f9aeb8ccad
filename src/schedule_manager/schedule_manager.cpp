#include "schedule_manager/schedule_manager.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

#include "schedule_manager/schedule_file.h"

namespace qo {
namespace {

// Guards AppContext::schedule, which the start-up thread sets while commands may read it.
std::mutex& publish_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void schedule_job_callback(ScheduleManager& manager, const ScheduledJob& job) {
  (void)manager.runner.enqueue(clone_scheduled_job(job));
}

Status schedule_job(ScheduleManager& manager, const ScheduledJob& job) {
  auto cron = parse_cron_expression(job.cron_expression);
  if (!cron) return std::move(cron).take_error();
  ScheduleManager* m = &manager;
  manager.scheduler->add(job.id, *cron,
                         [m, job = clone_scheduled_job(job)] { schedule_job_callback(*m, job); });
  return {};
}

void start_job_scheduler(AppContext& ctx, const std::filesystem::path& dir, bool fire,
                         ExportRunFn export_run) {
  RunServices services;
  services.app = ctx.app;
  services.migration = ctx.migration;
  services.progress = ctx.progress;
  services.dir = dir;
  services.export_run = std::move(export_run);
  auto manager = std::make_shared<ScheduleManager>(std::move(services));
  if (fire) manager->scheduler->start();
  for (const auto& job : load_schedules(dir).jobs) {
    if (auto st = schedule_job(*manager, job); !st) {
      std::fputs(fmt::format("Failed to schedule job {}: {}\n", job.id, st.error()).c_str(),
                 stderr);
    }
  }
  publish_schedule_manager(ctx, std::move(manager));
}

std::shared_ptr<ScheduleManager> schedule_manager_of(const AppContext& ctx) {
  std::lock_guard lock(publish_lock());
  return ctx.schedule;
}

void publish_schedule_manager(AppContext& ctx, std::shared_ptr<ScheduleManager> manager) {
  std::lock_guard lock(publish_lock());
  ctx.schedule = std::move(manager);
}

}  // namespace qo
