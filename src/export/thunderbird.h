// Finding the local-folders directory of the user's Thunderbird profile, as an export target.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "records/result.h"

namespace qo {

// Where Thunderbird keeps profiles.ini under a home folder, in the order they are tried:
// ~/.thunderbird, the snap's ~/snap/thunderbird/common/.thunderbird, the flatpak's
// ~/.var/app/org.mozilla.Thunderbird/.thunderbird.
std::vector<std::filesystem::path> thunderbird_folders(const std::filesystem::path& home);

// The default profile's "Mail/Local Folders" path (whether or not it exists). In each Thunderbird
// folder that holds a profiles.ini, in order, the profile folder is the first that exists of:
//   1. each "Default=" line's value (install sections), relative to the Thunderbird folder;
//   2. each "Path=" line of a section holding "Default=1": relative to the Thunderbird folder,
//      or taken as it is when the section holds "IsRelative=0";
//   3. the first directory of the Thunderbird folder whose name holds "default".
// Lines are trimmed; CR LF and LF line ends both serve. Errors:
//   "Could not find home directory"                                (no home)
//   "Thunderbird folder not found. Is Thunderbird installed?"      (none of the three exists)
//   "Thunderbird profiles.ini not found."                          (none holds profiles.ini)
//   "Could not read profiles.ini: {system text}"  (or "stream did not contain valid UTF-8")
//   "Could not detect an active Thunderbird profile path."
Result<std::string> detect_thunderbird_profile(const std::optional<std::filesystem::path>& home);

// The user's home: $HOME, else the password database's entry; none when neither gives one.
std::optional<std::filesystem::path> user_home_dir();

}  // namespace qo
