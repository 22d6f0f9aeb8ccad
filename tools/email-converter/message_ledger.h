// What became of each message line of a run, told to the export as status lines on standard
// output (line_protocol.h). Message lines are numbered from 1 in the order they arrive; every one
// gets exactly one outcome line:
//   {"status":"written","seq":N}                 whole under its final name
//   {"status":"held","seq":N}                    whole in a file that gets its final name when the
//                                                run is done; later "written" or "failed" for it
//   {"status":"failed","seq":N,"message":"..."}  not written, or its file could not be completed
// and after the done line, once every file is closed and under its final name:
//   {"status":"finished","written":W,"failed":F} (messages still held then count as failed),
//   with "leftOut":L after F when L > 0 of the W messages held nothing the format writes
// A message whose file is still being flushed when the next line is read is deferred: its outcome
// comes once the flush and the naming are done. Every line is told in the order of the input all
// the same: the lines of a message, and the "error" and "warning" lines told through the ledger
// (note), wait for the outcome of every earlier message.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "line_protocol.h"
#include "records/result.h"

namespace qo::converter {

class MessageLedger {
 public:
  explicit MessageLedger(StatusWriter& status) : status_(status) {}

  // The run's side: a new message line (returns its number) and its outcome. `written` is the
  // writer's result; a success is "written" unless the writer held or deferred the message. With
  // `tell_error`, a failure is also told as an "error" line with the same text.
  uint64_t begin();
  void settle(const Status& written, bool tell_error = false);
  // Whether a message was begun and not yet settled.
  bool in_hand();
  // After every deferred message was completed.
  void finished();

  // The writers' side, during write(): the message in hand is whole in a file not yet final.
  // Returns its number, to settle it when that file is completed or lost.
  uint64_t hold();
  void written(std::span<const uint64_t> held);
  // The message in hand holds nothing the format writes (a calendar of a plain message): it counts
  // as written, and as left out in the "finished" line.
  void left_out();
  void lost(std::span<const uint64_t> held, std::string_view reason);

  // The writers' side, during write(): the message in hand is whole in a file that is yet to be
  // flushed and named. Returns its number for completed(), which may be called on any thread: a
  // failure is told as an "error" line and the "failed" outcome, both with its text.
  uint64_t defer();
  void completed(uint64_t seq, const Status& outcome);

  // An "error" or "warning" line, told after the lines of every message before it.
  void note_error(std::string_view text);
  void note_warning(std::string_view text);

 private:
  enum class Kind { Error, Warning, Written, Held, Failed };
  struct Line {
    Kind kind;
    std::string text;
  };
  struct Waiting {
    std::vector<Line> lines;  // the message's own, its outcome among them once settled
    std::vector<Line> after;  // notes that came after the message's line was handled
    bool settled = false;
    bool passed = false;  // the run went on to the next line
  };
  void add(uint64_t seq, Line line);
  void note(Line line);
  void add_outcome(uint64_t seq, const Status& outcome, bool tell_error);
  void tell(uint64_t seq, const Line& line);
  void tell_ready();

  StatusWriter& status_;
  std::mutex mu_;
  uint64_t current_ = 0;
  uint64_t left_out_ = 0;
  bool current_held_ = false;
  bool current_deferred_ = false;
  bool current_settled_ = true;
  uint64_t written_ = 0;
  // Lines of the messages from the first whose outcome is not yet told on, by number.
  std::map<uint64_t, Waiting> waiting_;
};

// The text of a message that could not be written.
std::string not_written_text(uint64_t seq, std::string_view folder, std::string_view reason);

}  // namespace qo::converter
