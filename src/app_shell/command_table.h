// The table of every command the pages may call.
#pragma once

#include <vector>

#include "records/command.h"

namespace qo {

// The window commands and every command list of the modules built into this program.
std::vector<CommandSpec> command_table();

}  // namespace qo
