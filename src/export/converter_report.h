// What the converter told about a run, gathered by the watcher from its status lines and read by
// the export run: its answer to the init line, the outcome of each message line (numbered from 1
// in the order the convert lines were written), its last line with the counts, and its end.
//
//   {"status":"accepted"}                          the init line was served
//   {"status":"error","message":M}                 before "accepted": the init line was refused
//   {"status":"written","seq":N}                   message N is whole under its final name
//   {"status":"held","seq":N}                      message N waits in a file not yet final
//   {"status":"failed","seq":N,"message":M}        message N was not written
//   {"status":"finished","written":W,"failed":F}   every file is complete and under its name;
//     "leftOut":L follows when L of the W messages held nothing the format writes
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace qo {

struct StatusLine;

class ConverterReport {
 public:
  // The watcher's side.
  void take(const StatusLine& line);
  void terminated(std::optional<int> exit_code, std::optional<int> signal);
  void output_ended();

  // Waits until the init line is answered, the output ends, or nothing is heard for `idle`.
  // Errors: the converter's refusal text; "the converter ended before it answered the init line
  // ({how})"; "the converter gave no answer to the init line within {n} s".
  Status wait_for_init(std::chrono::milliseconds idle);
  // The converter answered the init line (accepted or refused it).
  bool init_answered() const;

  // Waits until the "finished" line (when `finished_line` is set) or the end of the output, as
  // long as the converter is heard from at least once every `idle`. True unless that limit passed.
  bool wait_for_end(bool finished_line, std::chrono::milliseconds idle);

  // Message `seq` is whole under its final name.
  bool written(uint64_t seq) const;

  struct Summary {
    uint64_t written = 0;   // messages under their final names
    uint64_t answered = 0;  // messages with any outcome
    std::optional<std::string> first_failure;
    uint64_t left_out = 0;  // of `written`: messages that held nothing the format writes
    bool finished = false;  // the "finished" line came
    bool ended = false;     // the output ended
    std::string end_text;   // how the converter ended: "exit code 1", "signal 9", ...
  };
  Summary summary() const;

 private:
  enum class Outcome : uint8_t { None, Held, Written, Failed };
  void set_outcome(uint64_t seq, Outcome outcome);
  template <class Done>
  bool wait_heard(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds idle, Done done);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint64_t heard_ = 0;  // lines and events taken so far
  std::optional<Status> init_answer_;
  std::vector<Outcome> outcomes_;  // by seq - 1
  uint64_t written_ = 0;
  uint64_t answered_ = 0;
  std::optional<std::string> first_failure_;
  uint64_t left_out_ = 0;
  bool finished_ = false;
  bool ended_ = false;
  std::string end_text_ = "no exit status";
};

}  // namespace qo
