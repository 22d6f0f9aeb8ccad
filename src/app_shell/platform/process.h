// Starting a helper program without waiting for it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/task_runner.h"
#include "records/result.h"

namespace qo {

// Starts argv[0] (looked up in PATH) with the given arguments, no shell involved. Returns once the
// program has started; a task of `tasks` reaps it and then calls `on_exit` (when given) once,
// with the program's exit code (-1 when a signal ended it). When `tasks` stops first, the task
// ends without waiting for the program, and `on_exit` is not called. The error text says why the
// program did not start.
Status spawn_detached(TaskRunner& tasks, const std::vector<std::string>& argv,
                      std::function<void(int)> on_exit = {});

// Whether a page may have `url` opened: it begins with "mailto:", "tel:", "http://" or "https://".
bool url_allowed_for_pages(const std::string& url);

}  // namespace qo
