// The scheduling commands of the command table, each run as a task:
//   get_scheduled_jobs                  -> the stored jobs, a compact JSON array ("[]" when none),
//                                          their accounts without secrets (see job_secrets.h);
//                                          a job whose expression is refused (so it never runs)
//                                          has one more member, kScheduleErrorKey, the refusal's
//                                          text (see parse_cron_expression)
//   add_scheduled_job {job}             -> null; the accounts' secrets are stored in the system
//                                          keyring, then the job without them in the file
//                                          (replacing a stored job of the same id, in last
//                                          position), then it is registered (replacing that
//                                          id's registration)
//   remove_scheduled_job {id}           -> null; every stored job of that id is dropped (the file
//                                          is rewritten either way), its registration ended and
//                                          its secrets removed from the keyring
// Errors: the argument texts of CommandArgs / read_scheduled_job_arg; before the job scheduler has
// started, "command {name} cannot use `state`: the job scheduler has not started"; an invalid
// cron expression's text (see parse_cron_expression; nothing is stored); for add, the keyring's
// text "The system keyring is not available: {reason}" (nothing is written to the file then); the
// schedule file's texts (see update_schedules; nothing is registered or unregistered, and a new
// job's secrets are removed again); for remove, once the job is out of the file and its
// registration ended, kRemovedButNotItsSignInText followed by the keyring's text.
#pragma once

#include <string>
#include <vector>

#include "core/command.h"

namespace qo {

inline constexpr char kScheduleErrorKey[] = "schedule_error";
inline constexpr char kRemovedButNotItsSignInText[] = "The job was removed, but not its sign-in: ";

std::vector<CommandSpec> schedule_commands();

// "command {name} cannot use `state`: the job scheduler has not started".
std::string scheduler_not_started_text(const std::string& command);

}  // namespace qo
