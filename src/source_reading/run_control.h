// What every run does around its loop (the run envelope), the control check that migration and
// export loops make before every message (a pause holds the loop in steps of the poll interval, a
// stop ends it), and the progress report they both make.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "core/app_handle.h"
#include "core/shared_state.h"
#include "imap_service/account_config.h"

namespace qo {

// Opened by each run command (run_migration, run_export, a scheduled job's run) before its loop:
// sets the control byte to running, marks the progress record running with the run's `kind`
// (which its progress reports then carry), then refreshes the access token of each given account
// that has a refresh token (a failed refresh keeps the given token; a stop ends a refresh at
// once). Clears `is_running` when it ends, whatever the run's outcome.
class RunEnvelope {
 public:
  RunEnvelope(const std::shared_ptr<ControlByte>& control, ProgressManager progress, RunKind kind,
              std::initializer_list<AccountConfig*> accounts);
  ~RunEnvelope();
  RunEnvelope(const RunEnvelope&) = delete;
  RunEnvelope& operator=(const RunEnvelope&) = delete;

 private:
  ProgressManager progress_;
};

enum class RunDecision { Go, Stop };

// Reads the control byte (one locked read per look). Paused: sleeps `poll` and reads again, for
// as long as it stays paused. Stopped: Stop. Running (or any other value): Go.
RunDecision await_run_permission(const ControlByte& control,
                                 std::chrono::milliseconds poll = std::chrono::milliseconds(500));

// Stores {current, total, folder, is_running: true} in the progress record and emits
// "migration-progress" with it to every page (a failed emit is ignored). `app` may be null.
void report_migration_progress(ProgressManager& progress, AppHandle* app, uint32_t current,
                               uint32_t total, const std::string& folder);

}  // namespace qo
