// The export commands of the command table.
#pragma once

#include <vector>

#include "records/command.h"

namespace qo {

// run_export (task): reads sourceServer, sourcePort, sourceUser, sourcePass, sourceSsl, the
// optional sourceTenantId, sourceClientId, sourceClientSecret, sourceRefreshToken, then folders,
// format, outputPath and filters (stopping at the first bad one, with the argument reader's
// text); sets the control byte to running and answers null after export_with_converter succeeded
// (a stop included), else its error text unchanged.
// detect_thunderbird_path (task): the profile's "Mail/Local Folders" path as a JSON string, or
// detect_thunderbird_profile's error text.
std::vector<CommandSpec> export_commands();

}  // namespace qo
