// Start at login (an XDG autostart entry) and the URL scheme (a .desktop x-scheme-handler).
#pragma once

#include <filesystem>
#include <string>

#include "records/result.h"

namespace qo {

// Writes one argument for a desktop entry's Exec key. An argument with none of the reserved
// characters (blank, tab, line break, " ' \ > < ~ | & ; $ * ? # ( ) `) and not empty stays bare, as
// launchers that split Exec on blanks (xdg-open without a desktop) expect; any other is wrapped in
// double quotes with `"`, "`", `$` and `\` escaped. Then `\` is doubled again for the string value
// and `%` written as `%%`.
std::string desktop_exec_quote(const std::string& arg);

// The autostart entry's text: runs `exe` with "--autostart", marked enabled.
std::string autostart_entry_text(const std::filesystem::path& exe);

// True when a desktop entry's text is switched off: "Hidden=true" or
// "X-GNOME-Autostart-enabled=false" in its [Desktop Entry] group.
bool desktop_entry_disabled(const std::string& text);

// Writes `config_home`/autostart/Quorvane-Ostrevan.desktop afresh (a temporary file renamed over
// the old one), also when the user removed it in between. An entry the user switched off
// (desktop_entry_disabled) is left as it is: the user's choice wins.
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
