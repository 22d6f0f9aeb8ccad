/*
 * Each task runs on its own std::thread kept in a list under mu_; a finished thread marks its
 * entry ended under the lock and signals ended_. Ended entries are spliced out and joined on the
 * next start() or in join(), with the lock released during the joins. stop() closes the runner to
 * new starts and sets the stop bytes outside the lock.
 */
#include "core/task_runner.h"

#include <system_error>
#include <vector>

namespace qo {

TaskRunner::~TaskRunner() {
  stop();
  join();
}

Status TaskRunner::start(std::string_view name, Body body) {
  return start(name, std::make_shared<ControlByte>(), std::move(body));
}

Status TaskRunner::start(std::string_view name, std::shared_ptr<ControlByte> stop, Body body) {
  std::unique_lock lock(mu_);
  // Joining finished tasks first keeps the list from growing with every task started.
  join_ended(lock);
  if (stopping_) return err(kApplicationClosing);
  Task& task = tasks_.emplace_back();
  task.stop = std::move(stop);
  try {
    // &task stays valid while the thread runs because std::list entries never move and an entry
    // leaves the list only after its ended flag is set.
    task.thread = std::thread([this, &task, body = std::move(body)] {
      body(*task.stop);
      std::lock_guard done(mu_);
      task.ended = true;
      ended_.notify_all();
    });
  } catch (const std::system_error& e) {
    tasks_.pop_back();
    return err(std::string(name) + " could not be started: " + e.what());
  }
  return {};
}

void TaskRunner::stop() {
  std::vector<std::shared_ptr<ControlByte>> stops;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const auto& task : tasks_)
      if (!task.ended) stops.push_back(task.stop);
  }
  // Outside the lock: the stop hooks a task registered run here.
  for (const auto& stop : stops) stop->set(Control::Stopped);
}

void TaskRunner::join() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] {
    for (const auto& task : tasks_)
      if (!task.ended) return false;
    return true;
  });
  join_ended(lock);
}

size_t TaskRunner::running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& task : tasks_) n += task.ended ? 0 : 1;
  return n;
}

void TaskRunner::join_ended(std::unique_lock<std::mutex>& lock) {
  std::list<Task> ended;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->ended) ended.splice(ended.end(), tasks_, it);
    it = next;
  }
  lock.unlock();
  for (auto& task : ended) task.thread.join();
  lock.lock();
}

}  // namespace qo
