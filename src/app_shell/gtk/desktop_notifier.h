// Desktop notifications through libnotify, shown off the event loop: a slow or stuck notification
// service never holds up the window. They are shown one at a time, in the order sent, by a task of
// the application's runner that lives while some wait.
#pragma once

#include <memory>
#include <string>

#include "core/task_runner.h"
#include "records/result.h"

namespace qo {

class DesktopNotifier {
 public:
  // `app_name`: the name the notification service shows them under.
  DesktopNotifier(TaskRunner& tasks, std::string app_name);

  // Queues one notification and returns at once. Error: the runner's (kApplicationClosing).
  // A notification the service refuses is passed over. When the runner stops, the waiting ones
  // are dropped and the one being shown is cut short (the session bus connection is closed).
  Status send(std::string title, std::string body);

  struct Queue;

 private:
  TaskRunner& tasks_;
  std::shared_ptr<Queue> queue_;
};

}  // namespace qo
