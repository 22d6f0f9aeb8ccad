// The task runner: tasks that block until asked to stop, a stop that reaches each through its stop
// byte, a join that waits for all, and nothing started once the application closes.
#include "core/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/command.h"

namespace qo {
namespace {

using namespace std::chrono_literals;

// A gate the tasks wait behind; each wait also ends when the task's stop byte is set.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool open = false;

  // Returns whether the task was stopped (rather than let through).
  bool wait(ControlByte& stop) {
    bool stopped = false;
    StopHookRegistration reg = stop.on_stop([&] {
      std::lock_guard lock(mu);
      stopped = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open || stopped; });
    return stopped;
  }
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return waiting == n; });
  }
  void let_through() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(TaskRunner, StopReachesEveryBlockedTaskAndJoinWaitsForAll) {
  TaskRunner tasks;
  Gate gate;
  std::atomic<int> stopped{0};
  auto callers_byte = std::make_shared<ControlByte>();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(tasks.start("task", [&](ControlByte& stop) { stopped += gate.wait(stop); }).ok());
  ASSERT_TRUE(tasks
                  .start("task", callers_byte,
                         [&](ControlByte& stop) {
                           EXPECT_EQ(&stop, callers_byte.get());
                           stopped += gate.wait(stop);
                         })
                  .ok());
  ASSERT_TRUE(gate.wait_for_waiting(4));
  EXPECT_EQ(tasks.running(), 4u);

  tasks.stop();
  auto refused = tasks.start("late", [](ControlByte&) { ADD_FAILURE() << "started after stop"; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kApplicationClosing);
  tasks.join();
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_EQ(stopped, 4);
  EXPECT_EQ(callers_byte->get(), Control::Stopped);
}

TEST(TaskRunner, TasksThatEndedAreJoinedAsNewOnesStart) {
  TaskRunner tasks;
  Gate gate;
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(tasks.start("short", [&](ControlByte&) { done = true; }).ok());
    tasks.join();
    EXPECT_TRUE(done);
  }
  EXPECT_EQ(tasks.running(), 0u);
  // A task let through ends on its own; the stop then finds nothing to stop.
  ASSERT_TRUE(tasks.start("gated", [&](ControlByte& stop) { EXPECT_FALSE(gate.wait(stop)); }).ok());
  ASSERT_TRUE(gate.wait_for_waiting(1));
  gate.let_through();
  tasks.join();
  tasks.stop();
  EXPECT_EQ(tasks.running(), 0u);
}

// Closing the control byte stops the run in progress and every run that starts after it.
TEST(ControlByteClose, StaysStoppedAndRunsTheHooksOnce) {
  ControlByte control;
  int hooks = 0;
  StopHookRegistration reg = control.on_stop([&] { ++hooks; });
  control.set(Control::Paused);
  control.close();
  EXPECT_EQ(control.get(), Control::Stopped);
  EXPECT_EQ(hooks, 1);
  control.set(Control::Running);
  EXPECT_FALSE(control.set_if(Control::Stopped, Control::Running));
  control.set(Control::Stopped);
  control.close();
  EXPECT_EQ(control.get(), Control::Stopped);
  EXPECT_EQ(hooks, 1);
}

// The application context's close: the tasks and the run's control byte are stopped, then awaited.
TEST(AppContextClose, StopsTheRunAndTheTasksThenJoins) {
  AppContext ctx;
  Gate gate;
  std::atomic<bool> run_saw_stop{false};
  ASSERT_TRUE(ctx.tasks
                  .start("run",
                         [&](ControlByte&) {
                           // A run waits on the control byte only, as a migration does.
                           run_saw_stop = gate.wait(*ctx.migration.control);
                         })
                  .ok());
  ASSERT_TRUE(gate.wait_for_waiting(1));
  ctx.close();
  EXPECT_TRUE(run_saw_stop);
  EXPECT_EQ(ctx.tasks.running(), 0u);
  ctx.migration.control->set(Control::Running);  // a run starting now sees the stop
  EXPECT_EQ(ctx.migration.control->get(), Control::Stopped);
}

}  // namespace
}  // namespace qo
