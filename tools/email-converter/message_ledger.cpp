/*
 * Numbers each message line of a run and keeps its lines in waiting_, by number, until its outcome
 * is settled. tell_ready then sends settled entries to the StatusWriter from the lowest number up,
 * stopping at the first unsettled one, so the output keeps the input's order. The run calls begin
 * and then settle. Writers call hold or defer in between, and later call written, lost or
 * completed. mu_ guards all state, since completed may come from another thread.
 */
#include "message_ledger.h"

#include <fmt/format.h>

namespace qo::converter {

uint64_t MessageLedger::begin() {
  std::lock_guard lock(mu_);
  current_held_ = false;
  current_deferred_ = false;
  current_settled_ = false;
  // Creates an empty entry for the new number; lines added for it wait there until tell_ready
  // finds it settled.
  waiting_[++current_];
  return current_;
}

void MessageLedger::settle(const Status& written, bool tell_error) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(current_);  // a deferred message may be told already
  // From now on, notes go to this message's after list and so follow its outcome.
  if (it != waiting_.end()) it->second.passed = true;
  current_settled_ = true;
  // A deferred success gets its outcome only from completed(); a deferred failure falls through
  // and is told here.
  if (written && current_deferred_) return;
  if (written && current_held_) {
    // A held message gets only the Held line now; written() or lost() later add its final line
    // through add().
    add(current_, {Kind::Held, {}});
    it->second.settled = true;
  } else {
    add_outcome(current_, written, tell_error);
  }
  tell_ready();
}

bool MessageLedger::in_hand() {
  std::lock_guard lock(mu_);
  return !current_settled_;
}

void MessageLedger::finished() {
  std::lock_guard lock(mu_);
  // Failed is every begun message minus those told as written, so one still held counts as failed;
  // e.g. 10 begun and 7 written gives 3.
  status_.finished(written_, current_ - written_, left_out_);
}

uint64_t MessageLedger::hold() {
  std::lock_guard lock(mu_);
  current_held_ = true;
  return current_;
}

void MessageLedger::written(std::span<const uint64_t> held) {
  std::lock_guard lock(mu_);
  for (uint64_t seq : held) add(seq, {Kind::Written, {}});
}

void MessageLedger::lost(std::span<const uint64_t> held, std::string_view reason) {
  std::lock_guard lock(mu_);
  for (uint64_t seq : held) add(seq, {Kind::Failed, std::string(reason)});
}

void MessageLedger::left_out() {
  std::lock_guard lock(mu_);
  ++left_out_;
}

uint64_t MessageLedger::defer() {
  std::lock_guard lock(mu_);
  current_deferred_ = true;
  return current_;
}

void MessageLedger::completed(uint64_t seq, const Status& outcome) {
  std::lock_guard lock(mu_);
  add_outcome(seq, outcome, true);
  tell_ready();
}

void MessageLedger::note_error(std::string_view text) { note({Kind::Error, std::string(text)}); }

void MessageLedger::note_warning(std::string_view text) {
  note({Kind::Warning, std::string(text)});
}

void MessageLedger::note(Line line) {
  std::lock_guard lock(mu_);
  // With no message waiting, a note goes out at once, under number 0.
  if (waiting_.empty()) return tell(0, line);
  Waiting& last = waiting_.rbegin()->second;
  (last.passed ? last.after : last.lines).push_back(std::move(line));
}

void MessageLedger::add_outcome(uint64_t seq, const Status& outcome, bool tell_error) {
  // With tell_error a failure is told twice: as an Error line, then as the Failed outcome, both
  // with the same text.
  if (!outcome && tell_error) add(seq, {Kind::Error, outcome.error()});
  add(seq, outcome ? Line{Kind::Written, {}} : Line{Kind::Failed, outcome.error()});
  if (auto it = waiting_.find(seq); it != waiting_.end()) it->second.settled = true;
}

// A line of a message whose earlier lines are all told goes out at once; others wait.
void MessageLedger::add(uint64_t seq, Line line) {
  auto it = waiting_.find(seq);
  if (it == waiting_.end()) return tell(seq, line);
  it->second.lines.push_back(std::move(line));
}

void MessageLedger::tell(uint64_t seq, const Line& line) {
  switch (line.kind) {
    case Kind::Error:
      return status_.error(line.text);
    case Kind::Warning:
      return status_.warning(line.text);
    case Kind::Written:
      // Only Written lines raise written_, which finished() uses for both of its counts.
      ++written_;
      return status_.message_written(seq);
    case Kind::Held:
      return status_.message_held(seq);
    case Kind::Failed:
      return status_.message_failed(seq, line.text);
  }
}

void MessageLedger::tell_ready() {
  // Stops at the first unsettled entry, so a deferred message holds back every later one; e.g.
  // with 3 settled, 4 deferred and 5 settled, only 3 is told until 4 completes.
  for (auto it = waiting_.begin(); it != waiting_.end() && it->second.settled;
       it = waiting_.erase(it)) {
    for (const Line& line : it->second.lines) tell(it->first, line);
    // Notes that came after the run passed the message follow its outcome.
    for (const Line& line : it->second.after) tell(it->first, line);
  }
}

std::string not_written_text(uint64_t seq, std::string_view folder, std::string_view reason) {
  return fmt::format("Message {} of folder \"{}\" was not written: {}", seq, folder, reason);
}

}  // namespace qo::converter
