// The shared states of the running application. Each is guarded by its own lock, held for one
// read or one update and never across I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "records/reply_records.h"

namespace qo {

// The control byte of migrations and exports: 0 running, 1 paused, 2 stopped.
enum class Control : uint8_t { Running = 0, Paused = 1, Stopped = 2 };

namespace detail {
// One registered stop hook. `run_mu` is held while the hook runs, so that unregistering waits for
// a call in progress.
struct StopHookEntry {
  std::function<void()> hook;
  std::mutex run_mu;
  bool live = true;  // guarded by run_mu
};
struct ControlState {
  std::mutex mu;
  Control value = Control::Running;
  bool closed = false;  // close(): Stopped for good
  std::vector<std::shared_ptr<StopHookEntry>> hooks;
};
}  // namespace detail

// The registration of a stop hook (ControlByte::on_stop). Destroying it (or reset()) unregisters
// the hook and waits for a call of it already running on another thread: afterwards the hook is
// not running and never runs again. It may outlive its ControlByte. A hook must not destroy or
// reset its own registration.
class StopHookRegistration {
 public:
  StopHookRegistration() = default;
  StopHookRegistration(std::weak_ptr<detail::ControlState> state,
                       std::shared_ptr<detail::StopHookEntry> entry)
      : state_(std::move(state)), entry_(std::move(entry)) {}
  StopHookRegistration(StopHookRegistration&& o) noexcept = default;
  StopHookRegistration& operator=(StopHookRegistration&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
      entry_ = std::move(o.entry_);
    }
    return *this;
  }
  ~StopHookRegistration() { reset(); }

  void reset() {
    if (!entry_) return;
    if (auto state = state_.lock()) {
      std::lock_guard lock(state->mu);
      std::erase(state->hooks, entry_);
    }
    {
      std::lock_guard running(entry_->run_mu);
      entry_->live = false;
    }
    entry_.reset();
    state_.reset();
  }

 private:
  std::weak_ptr<detail::ControlState> state_;
  std::shared_ptr<detail::StopHookEntry> entry_;
};

class ControlByte {
 public:
  ControlByte() = default;
  ControlByte(const ControlByte&) = delete;
  ControlByte& operator=(const ControlByte&) = delete;

  Control get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  void set(Control c) {
    std::unique_lock lock(state_->mu);
    if (state_->closed) return;
    bool stopping = c == Control::Stopped && state_->value != Control::Stopped;
    state_->value = c;
    if (stopping) run_hooks(lock);
  }
  // Sets `to` only when the byte currently holds `from`; returns whether it did.
  bool set_if(Control from, Control to) {
    std::unique_lock lock(state_->mu);
    if (state_->closed || state_->value != from) return false;
    state_->value = to;
    if (to == Control::Stopped && from != Control::Stopped) run_hooks(lock);
    return true;
  }

  // Sets Stopped for good: later set() and set_if() change nothing, so a run that starts after it
  // (the application is closing) sees the stop at once. Runs the stop hooks as set(Stopped) does.
  void close() {
    std::unique_lock lock(state_->mu);
    bool stopping = state_->value != Control::Stopped;
    state_->value = Control::Stopped;
    state_->closed = true;
    if (stopping) run_hooks(lock);
  }

  // Registers `hook` to run each time the byte becomes Stopped (on the thread that set it, after
  // the lock is released, so a hook may read or set the byte). When the byte already holds Stopped,
  // the hook also runs at once, on this thread, before on_stop returns. The hook stays registered
  // until the returned registration is destroyed. Meant for waking blocked work, e.g.
  //   auto reg = control->on_stop([i = client.interrupter()] { i->interrupt(); });
  [[nodiscard]] StopHookRegistration on_stop(std::function<void()> hook) {
    auto entry = std::make_shared<detail::StopHookEntry>();
    entry->hook = std::move(hook);
    bool stopped;
    {
      std::lock_guard lock(state_->mu);
      state_->hooks.push_back(entry);
      stopped = state_->value == Control::Stopped;
    }
    if (stopped) run(*entry);
    return StopHookRegistration(state_, entry);
  }

 private:
  static void run(detail::StopHookEntry& e) {
    std::lock_guard running(e.run_mu);
    if (e.live) e.hook();
  }
  void run_hooks(std::unique_lock<std::mutex>& lock) {
    auto hooks = state_->hooks;
    lock.unlock();
    for (const auto& e : hooks) run(*e);
  }

  std::shared_ptr<detail::ControlState> state_ = std::make_shared<detail::ControlState>();
};

struct MigrationManager {
  std::shared_ptr<ControlByte> control = std::make_shared<ControlByte>();
};

class ProgressRecord {
 public:
  MigrationProgress get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mu_);
    f(value_);
  }

 private:
  mutable std::mutex mu_;
  MigrationProgress value_;
};

struct ProgressManager {
  std::shared_ptr<ProgressRecord> progress = std::make_shared<ProgressRecord>();
};

}  // namespace qo
