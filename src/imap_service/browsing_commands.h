// The browsing commands: login_imap, fetch_emails, fetch_email_details, get_attachment_preview,
// download_attachment. All run as tasks; each reads the eight account arguments (server, port,
// user, pass, useSsl, tenantId, clientId, clientSecret) first, then its own, and answers compact
// JSON or the failing step's error text.
#pragma once

#include <vector>

#include "records/command.h"

namespace qo {

std::vector<CommandSpec> browsing_commands();

}  // namespace qo
