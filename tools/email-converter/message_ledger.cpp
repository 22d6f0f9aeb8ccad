#include "message_ledger.h"

namespace qo::converter {

uint64_t MessageLedger::begin() {
  current_held_ = false;
  return ++current_;
}

void MessageLedger::settle(const Status& written) {
  if (!written) {
    status_.message_failed(current_, written.error());
  } else if (current_held_) {
    status_.message_held(current_);
  } else {
    ++written_;
    status_.message_written(current_);
  }
}

void MessageLedger::finished() { status_.finished(written_, current_ - written_); }

uint64_t MessageLedger::hold() {
  current_held_ = true;
  return current_;
}

void MessageLedger::written(std::span<const uint64_t> held) {
  for (uint64_t seq : held) {
    ++written_;
    status_.message_written(seq);
  }
}

void MessageLedger::lost(std::span<const uint64_t> held, std::string_view reason) {
  for (uint64_t seq : held) {
    status_.message_failed(seq, reason);
  }
}

}  // namespace qo::converter
