/*
 * Registers the migration's commands and their handlers. run_migration reads the source and target
 * accounts, the folder list, the target label and the filters from the arguments, and returns at
 * the first one that fails. It then calls migrate_mailboxes directly, while a RunEnvelope is
 * alive. Pause, resume and stop only change the shared control byte that a running migration
 * checks before each message, and get_current_progress reads the shared progress record. Each
 * handler answers with JSON text, the literal "null" when it has nothing to return.
 */
#include "migration/migration_commands.h"

#include <fmt/format.h>

#include "core/log.h"
#include "imap_service/account_config.h"
#include "migration/migration.h"
#include "records/filter_settings.h"
#include "records/reply_json.h"
#include "records/state_file.h"
#include "source_reading/run_control.h"

namespace qo {
namespace {

constexpr std::string_view kAppLogTarget = "quorvane_ostrevan";

Result<std::string> run_migration(const CommandArgs& args, CommandCall& call) {
  auto source = account_from_prefixed_args(args, "source");
  if (!source) return std::move(source).take_error();
  auto target = account_from_prefixed_args(args, "target");
  if (!target) return std::move(target).take_error();
  auto folders = args.text_list("folders");
  if (!folders) return std::move(folders).take_error();
  auto label = args.text("targetLabel");
  if (!label) return std::move(label).take_error();
  auto filters = read_filter_settings_arg(args, "filters");
  if (!filters) return std::move(filters).take_error();

  AppContext& ctx = call.ctx;
  log_info(kAppLogTarget, fmt::format("Starting Migration from {} to {}. Folders selected: {}",
                                      source->user, target->user, folders->size()));
  // The envelope lives until the handler returns, so its destructor clears the progress record's
  // running flag on the error path too.
  RunEnvelope run(ctx.migration.control, ctx.progress, RunKind::Migration, {&*source, &*target});
  Status st = migrate_mailboxes(*folders, *filters, *source, *target, *label, ctx.migration.control,
                                migration_progress_reporter(ctx.progress, ctx.app),
                                resolve_data_dir(ctx.app));
  if (!st) return std::move(st).take_error();
  return std::string("null");
}

Result<std::string> pause_migration(const CommandArgs&, CommandCall& call) {
  // Only a Running run becomes Paused, so a stopped or already paused run is left as it is.
  call.ctx.migration.control->set_if(Control::Running, Control::Paused);
  return std::string("null");
}

Result<std::string> resume_migration(const CommandArgs&, CommandCall& call) {
  call.ctx.migration.control->set_if(Control::Paused, Control::Running);
  return std::string("null");
}

Result<std::string> stop_migration(const CommandArgs&, CommandCall& call) {
  // Stop is unconditional, so it also ends a pause, because await_run_permission returns Stop as
  // soon as it reads Stopped.
  call.ctx.migration.control->set(Control::Stopped);
  return std::string("null");
}

Result<std::string> get_current_progress(const CommandArgs&, CommandCall& call) {
  return migration_progress_to_json(call.ctx.progress.progress->get());
}

}  // namespace

// The callback owns its own copy of the progress manager, but app is kept as a raw pointer and
// must outlive the callback.
MigrationProgressFn migration_progress_reporter(ProgressManager progress, AppHandle* app) {
  return [progress = std::move(progress), app](uint32_t current, uint32_t total,
                                               const std::string& folder) mutable {
    report_migration_progress(progress, app, current, total, folder);
  };
}

std::vector<CommandSpec> migration_commands() {
  return {
      {"run_migration", RunMode::Task, run_migration},
      {"pause_migration", RunMode::AtOnce, pause_migration},
      {"resume_migration", RunMode::AtOnce, resume_migration},
      {"stop_migration", RunMode::Task, stop_migration},
      {"get_current_progress", RunMode::AtOnce, get_current_progress},
  };
}

}  // namespace qo
