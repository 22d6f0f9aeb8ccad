// The converter's side of the line protocol: bounded input lines from a file descriptor, the three
// requests they carry (init, convert, done), and the status lines it answers with.
//
// Input: UTF-8 JSON objects, one a line, ended by LF (a CR before it is ignored).
//   {"action":"init","combineIntoSingleFile":b,"folderName":s,"format":s,"namingConvention":s,
//    "outputPath":s,"splitPstMbox":b,"splitSizeBytes":n}
//   {"action":"convert","emlBase64":s,"folder":s}
//   {"action": "done"}
// Keys not listed are ignored. In an init line "format" and "outputPath" are required; the others
// default to false, "Migration_Export", "Original" and 0 when absent.
//
// Output: status lines on standard output, one compact JSON object a line, flushed per line:
//   {"status":"ready"}  {"status":"error","message":"..."}  {"status":"warning","message":"..."}
//   {"status":"accepted"}   the init line was served: the writer is ready and the output folder
//                           writable (an init that cannot be served is answered "error")
// and the outcome of every message line and the final counts (message_ledger.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "message_spool.h"
#include "records/result.h"

namespace qo::converter {

// The most bytes of one input line held at once (a message of about 192 MiB in Base64, when it is
// held in memory; the text of a message decoded into a file does not count).
inline constexpr size_t kMaxLineBytes = size_t{256} << 20;

struct InitRequest {
  std::string format;
  std::string output_path;
  std::string naming_convention = "Original";
  std::string folder_name = "Migration_Export";
  bool combine_into_single_file = false;
  bool split = false;
  uint64_t split_size_bytes = 0;
};

struct ConvertRequest {
  std::string folder;
  std::string message;  // the raw message bytes, Base64-decoded
  // "inDoubt": an earlier run into the same output may have written this message already
  // (it ended before it could record it); absent means false.
  bool in_doubt = false;
};

struct DoneRequest {};

// An init line whose fields cannot be read: `error` says why.
struct InvalidInit {
  std::string error;
};

using Request = std::variant<InitRequest, ConvertRequest, DoneRequest, InvalidInit>;

// Reads one request from a line (without its LF). `message`, when given, holds what
// LineReader::next decoded of the line's "emlBase64" text; a convert line whose "emlBase64" is ""
// takes its bytes. Errors, exactly:
//   "Invalid input line: not a JSON object"
//   "Invalid input line: \"action\" must be a text"
//   "Invalid input line: unknown action"
//   "Invalid convert line: \"{key}\" must be a text"
//   "Invalid convert line: \"emlBase64\" is not Base64"
//   "Invalid convert line: \"inDoubt\" must be true or false"
// An init line with a field of the wrong type is the request InvalidInit with the error
//   "Invalid init line: \"{key}\" must be a text" / "... must be true or false" /
//     "... must be a whole number from 0 to 18446744073709551615"
Result<Request> parse_request(std::string_view line, std::string* message = nullptr);

// Reads LF-ended lines from a descriptor, at most `max_bytes` each (without the LF), not counting
// the "emlBase64" text of a message that went to a file while it was read (MessageSpool).
class LineReader {
 public:
  enum class Kind { Line, TooLong, End };

  explicit LineReader(int fd, size_t max_bytes = kMaxLineBytes);

  // Line: `line` holds the next line (a last line without LF counts too). TooLong: a line longer
  // than the bound was read and dropped up to its LF. End: the input ended or could not be read.
  //
  // With `message`, a string value of a top-level "emlBase64" key that is plain Base64 is decoded
  // while it is read, so the line never holds the text: `line` gets "" in its place and `message`
  // the bytes (the last such value of the line; cleared first, its capacity kept). A value that is
  // not plain Base64 (escapes, other characters, a wrong length) stays in the line as a value that
  // parse_request reads exactly as it would have read the original.
  Kind next(std::string& line, std::string* message = nullptr);
  // The same with the decoded bytes in `message`, which may move a large message to a file.
  Kind next(std::string& line, MessageSpool* message);

 private:
  bool fill();

  int fd_;
  size_t max_bytes_;
  std::unique_ptr<char[]> chunk_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// Status lines. A message is written as given; callers never put secrets or message contents in it.
// Lines may be written from several threads; each goes out whole.
class StatusWriter {
 public:
  explicit StatusWriter(std::FILE* out) : out_(out) {}
  void ready();
  void error(std::string_view message);
  void warning(std::string_view message);
  void accepted();
  void message_written(uint64_t seq);
  void message_held(uint64_t seq);
  void message_failed(uint64_t seq, std::string_view message);
  // "leftOut" (messages that held nothing the format writes, counted in `written`) only when any.
  void finished(uint64_t written, uint64_t failed, uint64_t left_out = 0);

 private:
  struct Count {
    std::string_view key;
    uint64_t value;
  };
  void line(std::string_view status, const std::string_view* message,
            std::span<const Count> counts = {});
  std::mutex mu_;
  std::FILE* out_;
};

}  // namespace qo::converter
