// The shared states of the running application. Each is guarded by its own lock, held for one
// read or one update and never across I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "records/reply_records.h"

namespace qo {

// The control byte of migrations and exports: 0 running, 1 paused, 2 stopped.
enum class Control : uint8_t { Running = 0, Paused = 1, Stopped = 2 };

class ControlByte {
 public:
  Control get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(Control c) {
    std::lock_guard lock(mu_);
    value_ = c;
  }
  // Sets `to` only when the byte currently holds `from`; returns whether it did.
  bool set_if(Control from, Control to) {
    std::lock_guard lock(mu_);
    if (value_ != from) return false;
    value_ = to;
    return true;
  }

 private:
  mutable std::mutex mu_;
  Control value_ = Control::Running;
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
