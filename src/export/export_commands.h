// The export commands of the command table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"

namespace qo {

// run_export (task): reads sourceServer, sourcePort, sourceUser, sourcePass, sourceSsl, the
// optional sourceTenantId, sourceClientId, sourceClientSecret, sourceRefreshToken, then folders,
// format, outputPath, filters and the optional accountFolder (stopping at the first bad one, with
// the argument reader's text); with accountFolder the files go to account_output_path(outputPath,
// accountFolder) instead of outputPath; sets the control byte to running and answers null after
// export_with_converter succeeded (a stop included), else its error text unchanged.
// detect_thunderbird_path (task): the profile's "Mail/Local Folders" path as a JSON string, or
// detect_thunderbird_profile's error text.
std::vector<CommandSpec> export_commands();

// The folder one account's files go to when several accounts are exported into `output_path`:
// `account` (its address) as one sanitised path part inside it (records/path_part.h), so no
// address reaches outside `output_path` or into another account's folder. An empty `output_path`
// stays empty.
std::string account_output_path(const std::string& output_path, std::string_view account);

}  // namespace qo
