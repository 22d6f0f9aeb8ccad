// Writing into a Thunderbird profile's Local Folders: an empty file <folderName> and beside it the
// folder <folderName>.sbd holding one mboxrd file per exported folder, nested folders as further
// ".sbd" levels (folder "A/B" is <folderName>.sbd/A.sbd/B, with an empty A when A has no messages
// of its own). No .msf index is written: Thunderbird builds its own. When <folderName> or its .sbd
// is taken, the first free "<folderName> (N)" is used for both. A run given no message leaves no
// <folderName> behind.
//
// The output path is the profile's "Mail/Local Folders" folder (what profile detection finds), or
// the profile folder itself, whose "Mail/Local Folders" is then written.
#pragma once

#include <memory>

#include "format_writer.h"

namespace qo::converter {

// True while Thunderbird holds the profile: its "lock" link names a process that is alive, or
// another process holds a lock on its ".parentlock" file.
bool profile_in_use(const fs::path& profile);

// Errors, exactly: "Thunderbird is running with the profile {path}; close Thunderbird and export
// again", the texts of OutputRoot::open and OutputRoot::folder, and "Cannot write {path}: ...".
Result<std::unique_ptr<FormatWriter>> make_thunderbird_writer(const std::string& output_path,
                                                              const std::string& folder_name,
                                                              WarningSink warn,
                                                              MessageLedger* ledger = nullptr);

}  // namespace qo::converter
