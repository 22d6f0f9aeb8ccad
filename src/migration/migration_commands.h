// The migration commands of the command table, and the migration's progress callback.
#pragma once

#include <vector>

#include "core/command.h"
#include "migration/migration.h"

namespace qo {

// run_migration (task), pause_migration (at once), resume_migration (at once), stop_migration
// (task), get_current_progress (at once).
std::vector<CommandSpec> migration_commands();

// A migration's progress callback that reports through report_migration_progress.
MigrationProgressFn migration_progress_reporter(ProgressManager progress, AppHandle* app);

}  // namespace qo
