/*
 * Implements the run envelope, the pause and stop check and the progress report, all working on
 * the control byte and progress record that the run commands pass in.
 */
#include "source_reading/run_control.h"

#include <thread>

#include "imap_service/oauth.h"
#include "records/reply_json.h"

namespace qo {

RunEnvelope::RunEnvelope(const std::shared_ptr<ControlByte>& control, ProgressManager progress,
                         RunKind kind, std::initializer_list<AccountConfig*> accounts)
    : progress_(std::move(progress)) {
  control->set(Control::Running);
  progress_.progress->update([kind](MigrationProgress& p) {
    p.is_running = true;
    p.kind = kind;
  });
  // Null entries and accounts without a refresh token are skipped; the refresh result is
  // discarded.
  for (AccountConfig* account : accounts)
    if (account && account->refresh_token) (void)refresh_access_token(*account, control);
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

void report_migration_progress(ProgressManager& progress, AppHandle* app, uint32_t current,
                               uint32_t total, const std::string& folder) {
  MigrationProgress record;
  progress.progress->update([&](MigrationProgress& p) {
    p.folder = folder;
    p.current = current;
    p.total = total;
    p.is_running = true;
    // The copy is taken inside the update, so the emitted payload is the record as stored, and the
    // emit happens only after the update returns.
    record = p;
  });
  if (app) (void)app->emit("migration-progress", migration_progress_to_json(record));
}

}  // namespace qo
