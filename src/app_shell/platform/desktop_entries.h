// Start at login (an XDG autostart entry) and the URL scheme (a .desktop x-scheme-handler).
#pragma once

#include <filesystem>
#include <string>

#include "records/result.h"

namespace qo {

// Quotes one argument for a desktop entry's Exec key: wrapped in double quotes with `"`, "`",
// `$` and `\` escaped, then `\` doubled again for the string value and `%` written as `%%`.
std::string desktop_exec_quote(const std::string& arg);

// The autostart entry's text: runs `exe` with "--autostart", marked enabled.
std::string autostart_entry_text(const std::filesystem::path& exe);

// Writes `config_home`/autostart/Quorvane-Ostrevan.desktop afresh (a temporary file renamed over
// the old one), also when the user removed or switched it off in between.
Status write_autostart_entry(const std::filesystem::path& config_home,
                             const std::filesystem::path& exe);

// Writes `data_home`/applications/quorvane-ostrevan.desktop (MimeType
// x-scheme-handler/quorvane-ostrevan, Exec with %u) and, when no handler for the scheme is set in
// `config_home`/mimeapps.list, makes it the default there.
Status register_url_scheme(const std::filesystem::path& data_home,
                           const std::filesystem::path& config_home,
                           const std::filesystem::path& exe);

// Writes `text` to `path` (0600) through a temporary file in the same folder and a rename
// (write_state_file), after making its missing folders (0700). Error: "cannot write {path}: {OS
// text of the failed step}".
Status write_file_atomic(const std::filesystem::path& path, const std::string& text);

}  // namespace qo
