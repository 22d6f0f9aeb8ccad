// The migration commands of the command table, and the progress callback that migrations and
// exports report through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/command.h"
#include "migration/migration.h"

namespace qo {

// run_migration (task), pause_migration (at once), resume_migration (at once), stop_migration
// (task), get_current_progress (at once).
std::vector<CommandSpec> migration_commands();

// Stores {current, total, folder, is_running: true} in the progress record and emits
// "migration-progress" with it to every page (a failed emit is ignored). `app` may be null.
void report_migration_progress(ProgressManager& progress, AppHandle* app, uint32_t current,
                               uint32_t total, const std::string& folder);

// A migration's progress callback that reports through report_migration_progress.
MigrationProgressFn migration_progress_reporter(ProgressManager progress, AppHandle* app);

}  // namespace qo
