#include "schedule_manager/schedule_commands.h"

#include <fmt/format.h>

#include "schedule_manager/schedule_file.h"
#include "schedule_manager/schedule_manager.h"

namespace qo {
namespace {

Result<std::shared_ptr<ScheduleManager>> manager_for(const CommandArgs& args, CommandCall& call) {
  auto manager = schedule_manager_of(call.ctx);
  if (!manager) return err(scheduler_not_started_text(args.command()));
  return manager;
}

Result<std::string> get_scheduled_jobs(const CommandArgs& args, CommandCall& call) {
  auto manager = manager_for(args, call);
  if (!manager) return std::move(manager).take_error();
  return scheduled_jobs_to_compact_json(load_schedules((*manager)->dir).jobs);
}

Result<std::string> add_scheduled_job(const CommandArgs& args, CommandCall& call) {
  auto job = read_scheduled_job_arg(args, "job");
  if (!job) return std::move(job).take_error();
  auto manager = manager_for(args, call);
  if (!manager) return std::move(manager).take_error();
  // An expression the scheduler refuses is refused before anything is stored.
  if (auto cron = parse_cron_expression(job->cron_expression); !cron)
    return std::move(cron).take_error();
  auto saved = update_schedules((*manager)->dir, [&](ScheduleConfig& config) {
    std::erase_if(config.jobs, [&](const ScheduledJob& stored) { return stored.id == job->id; });
    config.jobs.push_back(clone_scheduled_job(*job));
    return true;
  });
  if (!saved) return std::move(saved).take_error();
  if (auto st = schedule_job(**manager, *job); !st) return std::move(st).take_error();
  return std::string("null");
}

Result<std::string> remove_scheduled_job(const CommandArgs& args, CommandCall& call) {
  auto id = args.text("id");
  if (!id) return std::move(id).take_error();
  auto manager = manager_for(args, call);
  if (!manager) return std::move(manager).take_error();
  auto saved = update_schedules((*manager)->dir, [&](ScheduleConfig& config) {
    std::erase_if(config.jobs, [&](const ScheduledJob& stored) { return stored.id == *id; });
    return true;
  });
  if (!saved) return std::move(saved).take_error();
  (*manager)->scheduler->remove(*id);
  return std::string("null");
}

}  // namespace

std::string scheduler_not_started_text(const std::string& command) {
  return fmt::format("command {} cannot use `state`: the job scheduler has not started", command);
}

std::vector<CommandSpec> schedule_commands() {
  return {
      {"get_scheduled_jobs", RunMode::Task, get_scheduled_jobs},
      {"add_scheduled_job", RunMode::Task, add_scheduled_job},
      {"remove_scheduled_job", RunMode::Task, remove_scheduled_job},
  };
}

}  // namespace qo
