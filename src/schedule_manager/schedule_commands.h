// The scheduling commands of the command table, each run as a task:
//   get_scheduled_jobs                  -> the stored jobs, a compact JSON array ("[]" when none)
//   add_scheduled_job {job}             -> null; the job is stored (replacing a stored job of the
//                                          same id, in last position) and registered (replacing
//                                          that id's registration)
//   remove_scheduled_job {id}           -> null; every stored job of that id is dropped and its
//                                          registration ended (the file is rewritten either way)
// Errors: the argument texts of CommandArgs / read_scheduled_job_arg; before the job scheduler has
// started, "command {name} cannot use `state`: the job scheduler has not started"; an invalid
// cron expression's text (see parse_cron_expression; nothing is stored); the schedule file's
// texts (see update_schedules; nothing is registered or unregistered).
#pragma once

#include <string>
#include <vector>

#include "core/command.h"

namespace qo {

std::vector<CommandSpec> schedule_commands();

// "command {name} cannot use `state`: the job scheduler has not started".
std::string scheduler_not_started_text(const std::string& command);

}  // namespace qo
