/*
 * Performs scheduled runs and queues them. run_scheduled_job loads the accounts' secrets, has
 * run_signed_in start an export or a migration, clears the progress record's is_running, and then
 * announces the outcome and records it in the stored job. JobRunner holds a deque of waiting jobs
 * and one thread, started in its constructor. enqueue refuses a second waiting run of the same id.
 * The thread waits for work, polls take_run_slot every busy_poll until it can set is_running, then
 * pops the front job and runs it with mu_ released. shutdown clears the queue and joins after the
 * current run.
 */
#include "schedule_manager/job_runner.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "export/export_run.h"
#include "migration/migration.h"
#include "migration/migration_commands.h"
#include "records/json_members.h"
#include "records/json_writer.h"
#include "records/utf8.h"
#include "schedule_manager/job_secrets.h"
#include "schedule_manager/schedule_file.h"
#include "source_reading/run_control.h"

namespace qo {
namespace {

// The name the notifications give the account.
std::string notification_user(const nlohmann::json& source_config) {
  return text_member(source_config, "user", "account");
}

std::string local_time_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // "YYYY-MM-DD HH:MM:SS" needs 19 characters plus the terminator, well within 32 for four-digit
  // years.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void notify(const RunServices& s, const std::string& title, const std::string& body) {
  // A null app makes every notification and event a no-op; results are discarded either way.
  if (s.app) (void)s.app->notify(title, body);
}

void emit(const RunServices& s, const std::string& event, const std::string& payload) {
  if (s.app) (void)s.app->emit(event, payload);
}

std::string failure_body(const std::string& user, const std::string& error) {
  return fmt::format("Account: {}\nError: {}", user, error);
}

Status run_export(const ScheduledJob& job, AccountConfig source, const RunServices& s) {
  // With no export_run given, the converter export receives exactly the same arguments.
  if (!s.export_run) {
    return export_with_converter(s.app, std::move(source), job.folders, job.format, job.output_path,
                                 job.filters, s.migration.control, s.progress);
  }
  return s.export_run(s.app, std::move(source), job.folders, job.format, job.output_path,
                      job.filters, s.migration.control, s.progress);
}

Status run_migration(const ScheduledJob& job, const AccountConfig& source,
                     const AccountConfig& target, const RunServices& s) {
  return migrate_mailboxes(job.folders, job.filters, source, target, job.target_label,
                           s.migration.control, migration_progress_reporter(s.progress, s.app),
                           s.dir);
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

void report_outcome(const ScheduledJob& job, const Status& outcome, const RunServices& s) {
  const std::string user = utf8::repaired(notification_user(job.source_config));
  // A server's words in the error may be in any encoding; what leaves here is UTF-8.
  const std::string error = outcome ? std::string() : utf8::repaired(outcome.error());
  if (job.is_export && outcome) {
    notify(s, "Scheduled Export Completed",
           fmt::format("Backup for {} finished successfully.", user));
  } else if (job.is_export) {
    // json_string makes the payload a JSON string literal, so quotes or control characters in the
    // error are escaped.
    emit(s, "export-error", json_string(fmt::format("Scheduled Export Failed: {}", error)));
    notify(s, "Scheduled Export Failed", failure_body(user, error));
  } else if (outcome) {
    notify(s, "Scheduled Migration Completed",
           fmt::format("Migration for {} finished successfully.", user));
  } else {
    emit(s, "export-error", json_string(fmt::format("Scheduled Migration Failed: {}", error)));
    notify(s, "Scheduled Migration Failed", failure_body(user, error));
  }
}

// A stop from the pages ends a run early, and with success; it is told as stopped, not completed.
void report_stopped(const ScheduledJob& job, const RunServices& s) {
  const std::string user = utf8::repaired(notification_user(job.source_config));
  if (job.is_export) {
    notify(s, "Scheduled Export Stopped",
           fmt::format("Backup for {} was stopped before it finished.", user));
  } else {
    notify(s, "Scheduled Migration Stopped",
           fmt::format("Migration for {} was stopped before it finished.", user));
  }
}

void record_run(const std::string& id, const std::string& status, const RunServices& s) {
  const std::string when = local_time_text();
  auto updated = update_schedules(s.dir, [&](ScheduleConfig& config) {
    for (auto& stored : config.jobs) {
      if (stored.id != id) continue;
      stored.last_run = when;
      stored.last_status = status;
      return true;
    }
    return false;
  });
  // A failed save is not reported; the pages list the jobs again either way.
  if (!updated || *updated) emit(s, "schedules-updated", "null");
}

Status run_signed_in(const ScheduledJob& job, const RunServices& s, bool& announce) {
  AccountConfig source = account_from_stored(job.source_config);
  if (job.is_export) return run_export(job, std::move(source), s);  // it opens its envelope
  std::optional<AccountConfig> target;
  if (job.target_config) target = account_from_stored(*job.target_config);
  // The envelope is made before the target check, so with no target it still runs with a null
  // target pointer, and it lives until run_migration returns.
  RunEnvelope run(s.migration.control, s.progress, RunKind::Migration,
                  {&source, target ? &*target : nullptr});
  if (!target) {
    // This silences report_outcome in the caller, while record_run still stores "Failed".
    announce = false;
    return err("Missing target configuration");
  }
  return run_migration(job, source, *target, s);
}

}  // namespace

void run_scheduled_job(const ScheduledJob& stored, const RunServices& s) {
  std::fputs(fmt::format("Running scheduled job: {}\n", stored.id).c_str(), stdout);
  std::fflush(stdout);
  const char* kind = stored.is_export ? "export" : "migration";
  notify(s, "Scheduled Task Started",
         fmt::format("Background {} for {} has begun.", kind,
                     notification_user(stored.source_config)));

  // Without the accounts' secrets no connection is tried; the failure's event and notification say
  // why.
  auto job = job_with_secrets(stored);
  Status outcome;
  bool announce = true;
  if (job) outcome = run_signed_in(*job, s, announce);
  // A run counts as stopped only when it succeeded and the control byte reads Stopped; a failed
  // run that was also stopped is reported as failed.
  const bool stopped = job && outcome && s.migration.control->get() == Control::Stopped;
  // The run slot is free again, whatever ran in it.
  s.progress.progress->update([](MigrationProgress& p) { p.is_running = false; });
  if (!job) {
    // The stored job, not the one with secrets, supplies the user name, and the secrets error is
    // reported as the failure.
    report_outcome(stored, err(job.error()), s);
    record_run(stored.id, "Failed", s);
    return;
  }
  if (stopped) {
    report_stopped(*job, s);
    record_run(job->id, "Stopped", s);
    return;
  }
  if (announce) report_outcome(*job, outcome, s);
  record_run(job->id, outcome ? "Success" : "Failed", s);
}

JobRunner::JobRunner(RunServices services) : services_(std::move(services)) {
  // thread_ is the last member, so every other member is constructed before the thread starts.
  thread_ = std::thread([this] { run(); });
}

JobRunner::~JobRunner() { shutdown(); }

bool JobRunner::enqueue(ScheduledJob job) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    // Only waiting runs are compared, so a job can be queued again while its own run is in
    // progress.
    for (const auto& waiting : waiting_)
      if (waiting.id == job.id) return false;
    waiting_.push_back(std::move(job));
  }
  wake_.notify_all();
  return true;
}

void JobRunner::shutdown() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Clearing the queue makes the thread return after its current run, and join waits for that
    // run.
    waiting_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool JobRunner::take_run_slot() {
  bool taken = false;
  // The check and the set happen in one update call, so only one caller can move is_running from
  // false to true.
  services_.progress.progress->update([&](MigrationProgress& p) {
    if (p.is_running) return;
    p.is_running = true;
    taken = true;
  });
  return taken;
}

void JobRunner::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    // Wait for the migration or export in progress, whoever started it, to end.
    while (!take_run_slot()) {
      // wait_for releases mu_ while polling, so enqueue and shutdown proceed; only stopping_ ends
      // the poll early.
      wake_.wait_for(lock, services_.busy_poll, [this] { return stopping_; });
      if (stopping_) return;
    }
    ScheduledJob job = std::move(waiting_.front());
    waiting_.pop_front();
    // The run goes on without mu_, so enqueue is not blocked; run_scheduled_job clears the slot
    // taken above.
    lock.unlock();
    run_scheduled_job(job, services_);
    lock.lock();
  }
}

}  // namespace qo
