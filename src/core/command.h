// The contract between the dispatcher (window shell) and the command bodies of every module.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/shared_state.h"
#include "core/task_runner.h"
#include "records/command_args.h"
#include "records/result.h"

namespace qo {

struct ScheduleManager;  // the job scheduler's shared state

// The application context handed to every command: the desktop, the shared states and the
// threads of the background work.
struct AppContext {
  AppContext() = default;
  // close().
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // Ends the background work, promptly: no task starts any more, the run in progress is stopped
  // through its control byte (closed for good, so a run just starting stops too) and every task
  // through its stop byte; then every task and the scheduler's threads are awaited.
  void close();

  AppHandle* app = nullptr;
  MigrationManager migration;
  ProgressManager progress;
  // Set by the start-up task once the scheduler runs; null until then (or when it failed).
  std::shared_ptr<ScheduleManager> schedule;
  // The command tasks, the start-up task and the other background tasks.
  TaskRunner tasks;
};

// One call as the dispatcher hands it to a command body.
struct CommandCall {
  AppContext& ctx;
  std::string window;  // label of the calling window ("main", "splash"; "" when headless)
  // Becomes Stopped when the page that made the call no longer waits for its answer (it cancelled
  // the call, reloaded or went away). A body that can block on a peer ends its wait on it (e.g.
  // with a stop hook that interrupts its connection).
  std::shared_ptr<ControlByte> cancel = std::make_shared<ControlByte>();
};

enum class RunMode { AtOnce, Task };

// A command body reads its arguments through `args` (stopping at the first failure) and returns
// the compact JSON text of its reply ("null" when there is nothing to return) or an error text.
using CommandFn = std::function<Result<std::string>(const CommandArgs& args, CommandCall& call)>;

struct CommandSpec {
  std::string name;
  RunMode mode;
  CommandFn fn;
};

}  // namespace qo
