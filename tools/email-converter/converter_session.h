// One converter run: the requests of the input in order, answered with status lines.
//
// - init: chooses and prepares the writer. A second init line, an init line that cannot be read,
//   or any failure to prepare, is answered with an "error" line; after a failed init every
//   convert line is passed over without a further line (the failure was told once).
// - convert: the message is read and written. A convert line before the init line is answered
//   "Convert line before the init line; message skipped"; a message that cannot be written
//   "Message {n} of folder \"{folder}\" was not written: {reason}" (n counts convert lines from
//   1); the run goes on with the next line.
// - done, or the end of the input: every open file is completed; failures are "error" lines.
#pragma once

#include <memory>
#include <string_view>

#include "format_writer.h"
#include "line_protocol.h"

namespace qo::converter {

class ConverterSession {
 public:
  explicit ConverterSession(StatusWriter& status) : status_(status) {}

  // Handles one input line. Returns false once a done line was handled. `message`: as for
  // parse_request; a converted message's bytes are handed back in it, so its capacity is reused.
  bool handle_line(std::string_view line, std::string* message = nullptr);
  // Completes the output; only the first call does anything.
  void finish();

 private:
  enum class State { AwaitingInit, Writing, Refused, Finished };

  void init(const InitRequest& request);
  void refuse(std::string_view error);
  void convert(ConvertRequest request, std::string* message);

  StatusWriter& status_;
  State state_ = State::AwaitingInit;
  std::unique_ptr<FormatWriter> writer_;
  uint64_t converted_ = 0;
};

// Runs the converter over a descriptor: prints "ready", handles every line, answers an overlong
// line with "Input line longer than {max} bytes skipped" and a line whose handling threw (memory
// exhausted, for one) with "Input line could not be handled: {what}", and finishes at the done line
// or the end of the input. Returns the exit code (0).
int run_converter(int input_fd, StatusWriter& status, size_t max_line_bytes = kMaxLineBytes);

}  // namespace qo::converter
