// A child program driven over three pipes: its standard input written by us, its standard output
// and standard error read as lines on threads the process object owns and queued, with its end,
// as one ordered stream of events.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "records/result.h"

namespace qo {

struct ChildEvent {
  enum class Kind { StdoutLine, StderrLine, Error, Terminated, End };
  Kind kind = Kind::End;
  // StdoutLine / StderrLine: the line's bytes without its LF or CR LF; Error: the read error.
  std::string text;
  // Terminated: the exit code when the program exited, the signal when a signal ended it.
  std::optional<int> exit_code;
  std::optional<int> signal;
};

// The child's output events in order: lines of both streams as they arrive, then (once both
// streams ended, or 2 s after the program ended) Terminated, then End. One reader. Lines longer
// than kMaxChildLineBytes are cut to that length (the rest up to the LF is dropped), and at most
// kMaxQueuedChildEvents wait in the queue: beyond that the child's writes block until we read.
class ChildOutput {
 public:
  struct Shared;
  explicit ChildOutput(std::shared_ptr<Shared> shared);
  // Dropping the stream discards every later event; the child keeps running.
  ~ChildOutput();
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  // The next event; waits for it. After End, End again.
  ChildEvent next();
  // The next event, or none when `deadline` passes first.
  std::optional<ChildEvent> next_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<Shared> shared_;
};

inline constexpr size_t kMaxChildLineBytes = 64 * 1024;
inline constexpr size_t kMaxQueuedChildEvents = 1024;
inline constexpr std::chrono::seconds kChildEndGrace{5};

class ChildProcess {
 public:
  // Starts `program` without arguments, in our working directory and environment, with three
  // fresh pipes as its standard streams and no other descriptor of ours; signals at their default
  // disposition. The error text is "{program}: {system text}" (e.g. "No such file or directory").
  static Result<ChildProcess> spawn(const std::filesystem::path& program);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Closes the child's standard input and waits for its end and for the threads reading its
  // output; a child that has not ended kChildEndGrace after its input closed is ended (SIGKILL).
  ~ChildProcess();

  // Writes all of `bytes` to the child's standard input, waiting while the child does not read.
  // `give_up`, when given, is asked every 250 ms while no byte could be written; true ends the
  // write at once with "the converter stopped reading its input". A child that has closed its
  // input gives the system's text ("Broken pipe"); the program is never ended by it.
  Status write_all(std::string_view bytes, const std::function<bool()>& give_up = {});
  void close_stdin();

  // Ends the child (SIGKILL) unless it has already been reaped.
  void kill();

  // The output stream; handed out once (none afterwards).
  std::unique_ptr<ChildOutput> take_output();

 private:
  ChildProcess() = default;
  void finish();  // what the destructor does

  int stdin_fd_ = -1;
  std::shared_ptr<ChildOutput::Shared> shared_;
  bool output_taken_ = false;
  std::vector<std::thread> threads_;  // the two readers and the reaper
};

}  // namespace qo
