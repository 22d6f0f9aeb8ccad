/*
 * Queues notifications behind a mutex and shows them through libnotify from at most one runner
 * task at a time. send appends a title and body and starts a draining task only when the draining
 * flag is off. The task pops one pair per turn and shows it outside the lock, ending when the
 * queue empties or the runner stops. It holds the queue by shared pointer, which keeps the queue
 * alive while it runs.
 */
#include "app_shell/gtk/desktop_notifier.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <deque>
#include <mutex>
#include <utility>

namespace qo {

struct DesktopNotifier::Queue {
  std::string app_name;
  std::mutex mu;
  std::deque<std::pair<std::string, std::string>> waiting;  // title, body
  bool draining = false;                                    // a task shows them
};

namespace {

void show(const std::string& app_name, const std::string& title, const std::string& body) {
  if (!notify_is_initted()) notify_init(app_name.c_str());
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  notify_notification_show(n, nullptr);
  g_object_unref(n);
}

// Ends a notification call waiting on the service: closing the session bus connection fails the
// calls waiting on it. Only ever done as the application closes.
void close_session_bus() {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
  }
}

void drain(DesktopNotifier::Queue& q, ControlByte& stop) {
  StopHookRegistration reg = stop.on_stop(close_session_bus);
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::lock_guard lock(q.mu);
      // The emptiness check and the clearing of draining happen under the lock that send takes, so
      // a notification queued afterwards sees no drainer and starts a new task.
      if (q.waiting.empty() || stop.get() == Control::Stopped) {
        q.waiting.clear();
        q.draining = false;
        return;
      }
      next = std::move(q.waiting.front());
      q.waiting.pop_front();
    }
    show(q.app_name, next.first, next.second);
  }
}

}  // namespace

DesktopNotifier::DesktopNotifier(TaskRunner& tasks, std::string app_name)
    : tasks_(tasks), queue_(std::make_shared<Queue>()) {
  queue_->app_name = std::move(app_name);
}

Status DesktopNotifier::send(std::string title, std::string body) {
  std::lock_guard lock(queue_->mu);
  queue_->waiting.emplace_back(std::move(title), std::move(body));
  if (queue_->draining) return {};
  Status started =
      tasks_.start("desktop notifications", [q = queue_](ControlByte& stop) { drain(*q, stop); });
  // draining was off, so the queue held only the entry just added: that one is dropped.
  if (!started) {
    queue_->waiting.clear();
    return started;
  }
  queue_->draining = true;
  return {};
}

}  // namespace qo
