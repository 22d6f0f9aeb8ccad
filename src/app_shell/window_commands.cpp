/*
 * Builds the table of window commands that the shell dispatches by name. Each one runs at once,
 * answers the JSON text null, and does nothing when the call has no application handle. Failures
 * of hide, show, close and open_url are discarded. Only open_log_folder can answer an error, and
 * only when its file manager cannot be started.
 */
#include "app_shell/window_commands.h"

#include <filesystem>
#include <string>

#include "app_shell/app_config.h"
#include "app_shell/platform/process.h"

namespace qo {

namespace {

void show_log_folder_path(AppHandle& app, const std::filesystem::path& dir) {
  app.show_message(std::string(kLogFolderTitle),
                   std::string(kLogFolderNotOpened) + "\n" + dir.string());
}

Result<std::string> open_log_folder(AppHandle& app, TaskRunner& tasks) {
  auto dir = app.log_dir();
  // With no log folder known there is nothing to open, and the answer is still null rather than an
  // error.
  if (!dir) return std::string("null");
  // The folder is opened as it is, not created. The application handle outlives the tasks, so
  // the opener's outcome may still reach it later.
  AppHandle* handle = &app;
  // The callback holds a pointer and a copy of the path because it may run after this call
  // returns. A nonzero exit code from xdg-open shows the path as a message instead.
  auto shown = spawn_detached(tasks, {"xdg-open", dir->string()}, [handle, dir = *dir](int code) {
    if (code != 0) show_log_folder_path(*handle, dir);
  });
  // A spawn failure shows the same message at once and also returns the error to the page.
  if (!shown) {
    show_log_folder_path(app, *dir);
    return std::move(shown).take_error();
  }
  return std::string("null");
}

}  // namespace

void quit_application(AppHandle& app) {
  std::string url = config::kMakerUrl;
  // An empty URL skips the page; exit(0) runs either way.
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
                     // The main window is shown before the calling window is closed.
                     if (call.ctx.app != nullptr) {
                       (void)call.ctx.app->show_window("main", false);
                       (void)call.ctx.app->close_window(call.window);
                     }
                     return std::string("null");
                   }});
  table.push_back({"open_log_folder", RunMode::AtOnce,
                   [](const CommandArgs&, CommandCall& call) -> Result<std::string> {
                     if (call.ctx.app == nullptr) return std::string("null");
                     return open_log_folder(*call.ctx.app, call.ctx.tasks);
                   }});
  return table;
}

}  // namespace qo
