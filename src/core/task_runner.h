// The application's background work: every task runs on a thread of its own that the runner owns.
// At exit the owner asks every task still running to stop and waits for them all; no thread is
// left running behind the application's back.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/shared_state.h"
#include "records/result.h"

namespace qo {

inline constexpr char kApplicationClosing[] = "the application is closing";

class TaskRunner {
 public:
  // A task's body. `stop` becomes Stopped when the runner is asked to stop; a task that can block
  // ends its wait through a hook on it (ControlByte::on_stop).
  using Body = std::function<void(ControlByte& stop)>;

  TaskRunner() = default;
  // stop(), then join().
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts `body` on a new thread with a stop byte of its own. Errors:
  //   kApplicationClosing                          after stop(): nothing starts any more
  //   "{name} could not be started: {system text}" no thread could be made
  Status start(std::string_view name, Body body);
  // The same with the caller's stop byte (a command's cancel byte, say), which stop() sets.
  Status start(std::string_view name, std::shared_ptr<ControlByte> stop, Body body);

  // Refuses every later start() and sets the stop byte of every task still running. Returns at
  // once; join() waits.
  void stop();
  // Waits until every task has ended. Not from a task of this runner.
  void join();
  // How many tasks have not ended yet.
  size_t running() const;

 private:
  struct Task {
    std::shared_ptr<ControlByte> stop;
    std::thread thread;
    bool ended = false;  // guarded by mu_
  };
  // Joins the threads of tasks that ended (their threads return right after saying so).
  void join_ended(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::list<Task> tasks_;
  bool stopping_ = false;
};

}  // namespace qo
