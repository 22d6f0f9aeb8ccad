#include "schedule_manager/schedule_commands.h"

#include <fmt/format.h>

#include "records/json_writer.h"
#include "schedule_manager/job_secrets.h"
#include "schedule_manager/schedule_file.h"
#include "schedule_manager/schedule_manager.h"

namespace qo {
namespace {

Result<std::shared_ptr<ScheduleManager>> manager_for(const CommandArgs& args, CommandCall& call) {
  auto manager = schedule_manager_of(call.ctx);
  if (!manager) return err(scheduler_not_started_text(args.command()));
  return manager;
}

// The listed jobs. A job whose expression the scheduler refuses (typed into the file by hand)
// never runs: it says why under "schedule_error", after its own members.
std::string listed_jobs_json(const std::vector<ScheduledJob>& jobs) {
  JsonWriter w(JsonStyle::Compact);
  w.begin_array();
  for (const auto& job : jobs) {
    w.begin_object();
    scheduled_job_members_to_json(job, w);
    if (auto cron = parse_cron_expression(job.cron_expression); !cron)
      w.key(kScheduleErrorKey).string(cron.error());
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

Result<std::string> get_scheduled_jobs(const CommandArgs& args, CommandCall& call) {
  auto manager = manager_for(args, call);
  if (!manager) return std::move(manager).take_error();
  std::vector<ScheduledJob> jobs = load_schedules((*manager)->dir).jobs;
  // A job an earlier build stored may still hold its secrets; the pages never see them.
  for (auto& job : jobs) job = job_without_secrets(job);
  return listed_jobs_json(jobs);
}

Result<std::string> add_scheduled_job(const CommandArgs& args, CommandCall& call) {
  auto job = read_scheduled_job_arg(args, "job");
  if (!job) return std::move(job).take_error();
  auto manager = manager_for(args, call);
  if (!manager) return std::move(manager).take_error();
  // An expression the scheduler refuses is refused before anything is stored.
  if (auto cron = parse_cron_expression(job->cron_expression); !cron)
    return std::move(cron).take_error();
  // The secrets go into the keyring first; the file only ever gets the job without them.
  if (auto st = store_job_secrets(*job); !st) return std::move(st).take_error();
  const ScheduledJob stored = job_without_secrets(*job);
  std::optional<bool> replaced;  // whether a job of this id was stored, once the file was read
  auto saved = update_schedules((*manager)->dir, [&](ScheduleConfig& config) {
    replaced =
        std::erase_if(config.jobs, [&](const ScheduledJob& s) { return s.id == job->id; }) > 0;
    config.jobs.push_back(stored);
    return true;
  });
  if (!saved) {
    // A new job's secrets do not outlive it; a stored job of the same id keeps the new ones.
    if (replaced == false) (void)remove_job_secrets(job->id);
    return std::move(saved).take_error();
  }
  if (auto st = schedule_job(**manager, stored); !st) return std::move(st).take_error();
  return std::string("null");
}

Result<std::string> remove_scheduled_job(const CommandArgs& args, CommandCall& call) {
  auto id = args.text("id");
  if (!id) return std::move(id).take_error();
  auto manager = manager_for(args, call);
  if (!manager) return std::move(manager).take_error();
  // Jobs an earlier build stored with their secrets have nothing in the keyring.
  bool keyring_holds_secrets = true;
  auto saved = update_schedules((*manager)->dir, [&](ScheduleConfig& config) {
    bool any = false, all_hold_their_own = true;
    std::erase_if(config.jobs, [&](const ScheduledJob& stored) {
      if (stored.id != *id) return false;
      any = true;
      all_hold_their_own = all_hold_their_own && job_holds_secrets(stored);
      return true;
    });
    keyring_holds_secrets = !any || !all_hold_their_own;
    return true;
  });
  if (!saved) return std::move(saved).take_error();
  (*manager)->scheduler->remove(*id);
  if (keyring_holds_secrets) {
    if (auto st = remove_job_secrets(*id); !st)
      return err(fmt::format("{}{}", kRemovedButNotItsSignInText, st.error()));
  }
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
