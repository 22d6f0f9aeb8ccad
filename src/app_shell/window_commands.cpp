#include "app_shell/window_commands.h"

#include <string>

#include "app_shell/app_config.h"
#include "app_shell/platform/process.h"

namespace qo {

void quit_application(AppHandle& app) {
  std::string url = config::kMakerUrl;
  if (!url.empty()) (void)app.open_url(url);
  app.exit(0);
}

std::vector<CommandSpec> window_commands() {
  std::vector<CommandSpec> table;
  table.push_back({"exit_app", RunMode::AtOnce,
                   [](const CommandArgs&, CommandCall& call) -> Result<std::string> {
                     if (call.ctx.app != nullptr) quit_application(*call.ctx.app);
                     return std::string("null");
                   }});
  table.push_back({"minimize_to_tray", RunMode::AtOnce,
                   [](const CommandArgs&, CommandCall& call) -> Result<std::string> {
                     if (call.ctx.app != nullptr) (void)call.ctx.app->hide_window(call.window);
                     return std::string("null");
                   }});
  table.push_back({"close_splashscreen", RunMode::AtOnce,
                   [](const CommandArgs&, CommandCall& call) -> Result<std::string> {
                     if (call.ctx.app != nullptr) {
                       (void)call.ctx.app->show_window("main", false);
                       (void)call.ctx.app->close_window(call.window);
                     }
                     return std::string("null");
                   }});
  table.push_back({"open_log_folder", RunMode::AtOnce,
                   [](const CommandArgs&, CommandCall& call) -> Result<std::string> {
                     if (call.ctx.app == nullptr) return std::string("null");
                     auto dir = call.ctx.app->log_dir();
                     if (!dir) return std::string("null");
                     // The folder is opened as it is, not created.
                     if (auto st = spawn_detached({"xdg-open", dir->string()}); !st)
                       return std::move(st).take_error();
                     return std::string("null");
                   }});
  return table;
}

}  // namespace qo
