// The browsing commands: login_imap, fetch_emails, fetch_email_details, get_attachment_preview,
// download_attachment. All run as tasks; each reads the eight account arguments (server, port,
// user, pass, useSsl, tenantId, clientId, clientSecret) first, then its own, and answers compact
// JSON or the failing step's error text. A call cancelled by its page (CommandCall::cancel) stops
// waiting on the server at once, drops its connection and answers kCommandCancelledText.
#pragma once

#include <vector>

#include "core/command.h"

namespace qo {

inline constexpr char kCommandCancelledText[] = "The command was cancelled";

std::vector<CommandSpec> browsing_commands();

}  // namespace qo
