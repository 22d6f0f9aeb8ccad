// The four window commands: exit_app, minimize_to_tray, close_splashscreen, open_log_folder.
#pragma once

#include <string_view>
#include <vector>

#include "core/command.h"

namespace qo {

// open_log_folder: when the file manager cannot be started or ends with an error (no program
// opens folders), the user is shown this message with the folder's path on the next line.
inline constexpr std::string_view kLogFolderTitle = "Log folder";
inline constexpr std::string_view kLogFolderNotOpened =
    "No file manager could open the log folder. The logs are in:";

std::vector<CommandSpec> window_commands();

// Opens the maker's web page (when one is configured at build time; a failure is ignored) and asks
// the shell to exit with code 0. Shared by exit_app and the tray's "Quit".
void quit_application(AppHandle& app);

}  // namespace qo
