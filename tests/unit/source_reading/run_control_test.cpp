/*
 * Tests await_run_permission on a shared ControlByte: Running gives Go and Stopped gives Stop.
 * Paused holds the caller until another thread sets Running or Stopped.
 */
#include "source_reading/run_control.h"

#include <gtest/gtest.h>

#include <thread>

namespace qo {
namespace {

using namespace std::chrono_literals;

TEST(RunControl, RunningGoesAndStoppedStops) {
  ControlByte c;
  EXPECT_EQ(await_run_permission(c, 1ms), RunDecision::Go);
  c.set(Control::Stopped);
  EXPECT_EQ(await_run_permission(c, 1ms), RunDecision::Stop);
}

TEST(RunControl, PauseHoldsUntilResumeOrStop) {
  for (Control release : {Control::Running, Control::Stopped}) {
    ControlByte c;
    c.set(Control::Paused);
    std::atomic<bool> returned{false};
    RunDecision decision = RunDecision::Go;
    std::thread waiter([&] {
      decision = await_run_permission(c, 1ms);
      returned = true;
    });
    // The sleep gives the waiter time to enter the pause. returned still being false shows that it
    // is held, not finished.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());  // still held by the pause
    c.set(release);
    waiter.join();
    EXPECT_EQ(decision, release == Control::Running ? RunDecision::Go : RunDecision::Stop);
  }
}

}  // namespace
}  // namespace qo
