// What became of each message line of a run, told to the export as status lines on standard
// output (line_protocol.h). Message lines are numbered from 1 in the order they arrive; every one
// gets exactly one outcome line:
//   {"status":"written","seq":N}                 whole under its final name
//   {"status":"held","seq":N}                    whole in a file that gets its final name when the
//                                                run is done; later "written" or "failed" for it
//   {"status":"failed","seq":N,"message":"..."}  not written, or its file could not be completed
// and after the done line, once every file is closed and under its final name:
//   {"status":"finished","written":W,"failed":F} (messages still held then count as failed)
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "line_protocol.h"
#include "records/result.h"

namespace qo::converter {

class MessageLedger {
 public:
  explicit MessageLedger(StatusWriter& status) : status_(status) {}

  // The run's side: a new message line (returns its number) and its outcome.
  uint64_t begin();
  // `written` is the writer's result; a success is "written" unless the writer held the message.
  void settle(const Status& written);
  void finished();

  // The writers' side, during write(): the message in hand is whole in a file not yet final.
  // Returns its number, to settle it when that file is completed or lost.
  uint64_t hold();
  void written(std::span<const uint64_t> held);
  void lost(std::span<const uint64_t> held, std::string_view reason);

 private:
  StatusWriter& status_;
  uint64_t current_ = 0;
  bool current_held_ = false;
  uint64_t written_ = 0;
};

}  // namespace qo::converter
