#include "app_shell/command_table.h"

#include "app_shell/window_commands.h"

#if __has_include("imap_service/oauth_commands.h")
#include "imap_service/oauth_commands.h"
#define QO_HAVE_OAUTH_COMMANDS 1
#endif
#if __has_include("imap_service/browsing_commands.h")
#include "imap_service/browsing_commands.h"
#define QO_HAVE_BROWSING_COMMANDS 1
#endif
#if __has_include("migration/migration_commands.h")
#include "migration/migration_commands.h"
#define QO_HAVE_MIGRATION_COMMANDS 1
#endif
#if __has_include("export/export_commands.h")
#include "export/export_commands.h"
#define QO_HAVE_EXPORT_COMMANDS 1
#endif
#if __has_include("schedule_manager/schedule_commands.h")
#include "schedule_manager/schedule_commands.h"
#include "schedule_manager/schedule_manager.h"
#define QO_HAVE_SCHEDULE_COMMANDS 1
#endif

namespace qo {

std::vector<CommandSpec> command_table() {
  std::vector<CommandSpec> table = window_commands();
  auto add = [&table](std::vector<CommandSpec> more) {
    for (auto& entry : more) table.push_back(std::move(entry));
  };
#if defined(QO_HAVE_OAUTH_COMMANDS) && defined(QO_LINK_IMAP_SERVICE)
  add(oauth_commands());
#endif
#if defined(QO_HAVE_BROWSING_COMMANDS) && defined(QO_LINK_BROWSING)
  add(browsing_commands());
#endif
#if defined(QO_HAVE_MIGRATION_COMMANDS) && defined(QO_LINK_MIGRATION)
  add(migration_commands());
#endif
#if defined(QO_HAVE_EXPORT_COMMANDS) && defined(QO_LINK_EXPORT)
  add(export_commands());
#endif
#if defined(QO_HAVE_SCHEDULE_COMMANDS) && defined(QO_LINK_SCHEDULE_MANAGER)
  add(schedule_commands());
#endif
  (void)add;
  return table;
}

void start_scheduled_jobs(AppContext& ctx, const std::filesystem::path& dir, bool fire) {
#if defined(QO_HAVE_SCHEDULE_COMMANDS) && defined(QO_LINK_SCHEDULE_MANAGER)
  start_job_scheduler(ctx, dir, fire);
#else
  (void)ctx, (void)dir, (void)fire;
#endif
}

}  // namespace qo
