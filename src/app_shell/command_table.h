// The table of every command the pages may call.
#pragma once

#include <filesystem>
#include <vector>

#include "core/command.h"

namespace qo {

// The window commands and every command list of the modules built into this program.
std::vector<CommandSpec> command_table();

// The job scheduler's start-up steps, when it is built into this program: the schedule folder
// `dir` with its stored jobs registered, then the scheduler put into `ctx`. With `fire` false (a
// one-shot process) the scheduling commands work but no job fires.
void start_scheduled_jobs(AppContext& ctx, const std::filesystem::path& dir, bool fire);

}  // namespace qo
