// One converter run: the requests of the input in order, answered with status lines.
//
// - init: chooses and prepares the writer, answered "accepted". A second init line, an init line
//   that cannot be read, or any failure to prepare (an unknown format, an output folder that
//   cannot be made or written), is answered with an "error" line.
// - every other line is a message line, numbered from 1, and gets one outcome line
//   (message_ledger.h): a message that cannot be written is also told as an "error" line
//   "Message {n} of folder \"{folder}\" was not written: {reason}"; a convert line before the init
//   line as "Convert line before the init line; message skipped"; after a refused init, every
//   message is "failed" with "Not written: the init line was refused".
// - done: every open file is completed (failures are "error" lines), then the "finished" line.
// - the end of the input without a done line: files that gather messages get no final name and
//   are removed, as is a message not yet read whole; a message file already written whole is still
//   flushed and named (and told). No "finished" line is written.
#pragma once

#include <memory>
#include <string_view>

#include "format_writer.h"
#include "line_protocol.h"
#include "message_ledger.h"

namespace qo::converter {

class ConverterSession {
 public:
  explicit ConverterSession(StatusWriter& status) : status_(status), ledger_(status) {}

  // Handles one input line read by LineReader::next into `line` and spool(). Returns false once a
  // done line was handled.
  bool handle_line(std::string_view line);
  // Where the reader puts the message of a convert line: once the init line was served, a large
  // one goes to a file.
  MessageSpool& spool() { return spool_; }
  // A message line that could not be read: told as an "error" line and as its failed outcome; the
  // file its message went to, if any, is removed.
  void reject_message(std::string_view error);
  // Completes the output and writes the "finished" line; only the first call does anything.
  void finish();
  // The input ended without a done line: drops what is not yet complete.
  void abandon();

 private:
  enum class State { AwaitingInit, Writing, Refused, Finished };

  void init(const InitRequest& request);
  void refuse(std::string_view error);
  void convert(ConvertRequest request);
  void convert_spilled(const std::string& folder, uint64_t n);
  void convert_read_back(const std::string& folder, uint64_t n);
  void settle_written(uint64_t n, const std::string& folder, const Status& written);

  StatusWriter& status_;
  MessageLedger ledger_;
  State state_ = State::AwaitingInit;
  MessageSpool spool_;
  std::unique_ptr<FormatWriter> writer_;
};

// Runs the converter over a descriptor: prints "ready", handles every line, answers an overlong
// line with "Input line longer than {max} bytes skipped" and a line whose handling threw (memory
// exhausted, for one) with "Input line could not be handled: {what}" (each a failed message), and
// finishes at the done line or abandons at the end of the input. Returns the exit code (0).
int run_converter(int input_fd, StatusWriter& status, size_t max_line_bytes = kMaxLineBytes);

}  // namespace qo::converter
