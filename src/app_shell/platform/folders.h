// The user's folders, after the XDG base-directory and user-dirs rules.
#pragma once

#include <filesystem>
#include <optional>

namespace qo {

// $XDG_DATA_HOME/com.quorvane.ostrevan ($HOME/.local/share when the variable is unset, empty or
// relative); none when neither gives an absolute path.
std::optional<std::filesystem::path> app_data_dir();
// app_data_dir()/logs.
std::optional<std::filesystem::path> log_dir();
// $HOME when it is an absolute path; none otherwise.
std::optional<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME (else $HOME/.config); none when unknown.
std::optional<std::filesystem::path> config_home();
// $XDG_DATA_HOME (else $HOME/.local/share); none when unknown.
std::optional<std::filesystem::path> data_home();
// XDG_DOWNLOAD_DIR / XDG_DESKTOP_DIR from the environment or user-dirs.dirs, else ~/Downloads,
// ~/Desktop; none when the home folder is unknown.
std::optional<std::filesystem::path> downloads_dir();
std::optional<std::filesystem::path> desktop_dir();

// The folder of schedules and sync history: app_data_dir(), else the current directory, else the
// empty path. Never fails.
std::filesystem::path resolve_data_dir();

}  // namespace qo
