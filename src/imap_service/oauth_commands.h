// The page command of the token requests: exchange_oauth_token (a task), with the arguments
// provider, code, clientId, clientSecret (optional), redirectUri, tenantId (optional), read in
// that order; its reply is the token endpoint's JSON document.
#pragma once

#include <vector>

#include "core/command.h"

namespace qo {

std::vector<CommandSpec> oauth_commands();

}  // namespace qo
