/*
 * Gathers every command list into one table, the window commands first and then each module's list
 * in a fixed order, and hands the scheduler's start-up to the scheduler module unchanged.
 */
#include "app_shell/command_table.h"

#include "app_shell/window_commands.h"
#include "browsing/browsing_commands.h"
#include "export/export_commands.h"
#include "imap_service/oauth_commands.h"
#include "migration/migration_commands.h"
#include "schedule_manager/schedule_commands.h"
#include "schedule_manager/schedule_manager.h"

namespace qo {

std::vector<CommandSpec> command_table() {
  std::vector<CommandSpec> table = window_commands();
  // A name listed twice stays twice here; the dispatcher's insert_or_assign keeps the later entry.
  for (auto more : {oauth_commands(), browsing_commands(), migration_commands(), export_commands(),
                    schedule_commands()})
    for (auto& entry : more) table.push_back(std::move(entry));
  return table;
}

void start_scheduled_jobs(AppContext& ctx, const std::filesystem::path& dir, bool fire) {
  start_job_scheduler(ctx, dir, fire);
}

}  // namespace qo
