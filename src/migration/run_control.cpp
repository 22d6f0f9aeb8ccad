#include "migration/run_control.h"

#include <thread>

namespace qo {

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
