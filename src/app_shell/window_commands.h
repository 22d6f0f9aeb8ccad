// The four window commands: exit_app, minimize_to_tray, close_splashscreen, open_log_folder.
#pragma once

#include <vector>

#include "records/command.h"

namespace qo {

std::vector<CommandSpec> window_commands();

// Opens the maker's web page (when one is configured at build time; a failure is ignored) and asks
// the shell to exit with code 0. Shared by exit_app and the tray's "Quit".
void quit_application(AppHandle& app);

}  // namespace qo
