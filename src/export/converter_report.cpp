/*
 * Gathers the watcher's status lines and end events under one mutex and wakes waiters through one
 * condition variable. Every input bumps heard_, so the export run's waits fail only after a whole
 * idle period with nothing heard. Per-message outcomes sit in a vector indexed by seq - 1, with
 * running counts beside it.
 */
#include "export/converter_report.h"

#include <fmt/format.h>

#include "export/converter.h"

namespace qo {
namespace {

// A bound on message numbers, so a line cannot make the table grow without limit.
constexpr uint64_t kMaxSeq = uint64_t{1} << 32;

}  // namespace

void ConverterReport::take(const StatusLine& line) {
  std::lock_guard lock(mu_);
  ++heard_;
  const std::string& s = line.status;
  // Only the first "accepted" or "error" sets the init answer, so an "error" after "accepted"
  // leaves it unchanged.
  if (!init_answer_ && s == "accepted") init_answer_ = Status();
  if (!init_answer_ && s == "error") init_answer_ = err(line.message.value_or("Unknown error"));
  if (line.seq && *line.seq > 0 && *line.seq <= kMaxSeq) {
    if (s == "written") set_outcome(*line.seq, Outcome::Written);
    if (s == "held") set_outcome(*line.seq, Outcome::Held);
    if (s == "failed") {
      set_outcome(*line.seq, Outcome::Failed);
      if (!first_failure_) first_failure_ = line.message.value_or("Unknown error");
    }
  }
  if (s == "finished") {
    finished_ = true;
    left_out_ = line.left_out;
  }
  changed_.notify_all();
}

void ConverterReport::set_outcome(uint64_t seq, Outcome outcome) {
  // Slots in between become None. answered_ counts a slot once, when it first leaves None.
  // written_ is undone when a Written slot changes, so "written" then "failed" for seq 3 leaves
  // written_ as before.
  if (outcomes_.size() < seq) outcomes_.resize(seq, Outcome::None);
  Outcome& slot = outcomes_[seq - 1];
  if (slot == Outcome::None) ++answered_;
  if (slot == Outcome::Written) --written_;
  if (outcome == Outcome::Written) ++written_;
  slot = outcome;
}

void ConverterReport::terminated(std::optional<int> exit_code, std::optional<int> signal) {
  std::lock_guard lock(mu_);
  ++heard_;
  if (exit_code) end_text_ = fmt::format("exit code {}", *exit_code);
  // When both are given, the signal text wins.
  if (signal) end_text_ = fmt::format("signal {}", *signal);
  changed_.notify_all();
}

void ConverterReport::output_ended() {
  std::lock_guard lock(mu_);
  ++heard_;
  ended_ = true;
  changed_.notify_all();
}

template <class Done>
bool ConverterReport::wait_heard(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds idle,
                                 Done done) {
  // Each wait gets a fresh idle period once heard_ changes. The result is false only when a full
  // period passes with nothing heard and done() still false.
  while (!done()) {
    const uint64_t heard = heard_;
    if (!changed_.wait_for(lock, idle, [&] { return done() || heard_ != heard; })) return false;
  }
  return true;
}

Status ConverterReport::wait_for_init(std::chrono::milliseconds idle) {
  std::unique_lock lock(mu_);
  // The seconds are truncated: an idle of 1500 ms reads "within 1 s".
  if (!wait_heard(lock, idle, [&] { return init_answer_ || ended_; }))
    return err(fmt::format("the converter gave no answer to the init line within {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(idle).count()));
  if (init_answer_) return *init_answer_;
  // end_text_ stays "no exit status" when the output ended without a Terminated event.
  return err(fmt::format("the converter ended before it answered the init line ({})", end_text_));
}

bool ConverterReport::init_answered() const {
  std::lock_guard lock(mu_);
  return init_answer_.has_value();
}

bool ConverterReport::wait_for_end(bool finished_line, std::chrono::milliseconds idle) {
  std::unique_lock lock(mu_);
  return wait_heard(lock, idle, [&] { return ended_ || (finished_line && finished_); });
}

bool ConverterReport::written(uint64_t seq) const {
  std::lock_guard lock(mu_);
  return seq > 0 && seq <= outcomes_.size() && outcomes_[seq - 1] == Outcome::Written;
}

ConverterReport::Summary ConverterReport::summary() const {
  std::lock_guard lock(mu_);
  return {written_, answered_, first_failure_, left_out_, finished_, ended_, end_text_};
}

}  // namespace qo
