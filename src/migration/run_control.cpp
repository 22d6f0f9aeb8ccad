/*
 * Brackets a run and gates its loops. RunEnvelope sets the control to Running, marks the progress
 * record as running, refreshes account tokens, and clears the running flag when it is destroyed.
 * Loops call await_run_permission to wait out a pause.
 */
#include "migration/run_control.h"

#include <thread>

#include "imap_service/oauth.h"

namespace qo {

RunEnvelope::RunEnvelope(ControlByte& control, ProgressManager progress,
                         std::initializer_list<AccountConfig*> accounts)
    : progress_(std::move(progress)) {
  control.set(Control::Running);
  progress_.progress->update([](MigrationProgress& p) { p.is_running = true; });
  // Null accounts and accounts without a refresh token are skipped, and the result of each refresh
  // is discarded.
  for (AccountConfig* account : accounts)
    if (account && account->refresh_token) (void)refresh_access_token(*account);
}

RunEnvelope::~RunEnvelope() {
  progress_.progress->update([](MigrationProgress& p) { p.is_running = false; });
}

RunDecision await_run_permission(const ControlByte& control, std::chrono::milliseconds poll) {
  for (;;) {
    switch (control.get()) {
      case Control::Paused:
        std::this_thread::sleep_for(poll);
        continue;
      case Control::Stopped:
        return RunDecision::Stop;
      default:
        return RunDecision::Go;
    }
  }
}

}  // namespace qo
