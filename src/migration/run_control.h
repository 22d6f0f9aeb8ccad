// The control check that migration and export loops make before every message: a pause holds the
// loop in steps of the poll interval, a stop ends it.
#pragma once

#include <chrono>

#include "records/shared_state.h"

namespace qo {

enum class RunDecision { Go, Stop };

// Reads the control byte (one locked read per look). Paused: sleeps `poll` and reads again, for
// as long as it stays paused. Stopped: Stop. Running (or any other value): Go.
RunDecision await_run_permission(const ControlByte& control,
                                 std::chrono::milliseconds poll = std::chrono::milliseconds(500));

}  // namespace qo
