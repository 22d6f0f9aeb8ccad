// The converter program an export writes its files through: finding and starting it, the start-up
// handshake, the lines that drive it, and the watcher that passes its warnings, errors and an
// unexpected end on to the pages as "export-error" events.
//
// Lines to the converter (standard input), UTF-8 JSON, each ended by one LF:
//   {"action":"init","combineIntoSingleFile":B,"folderName":"Migration_Export","format":S,
//    "namingConvention":S,"outputPath":S,"splitPstMbox":B,"splitSizeBytes":N}
//   {"action":"convert","emlBase64":S,"folder":S}        (the raw message, padded Base64;
//                                                         "inDoubt":true may follow)
//   {"action": "done"}
// Status lines from the converter (standard output): a JSON object with "status" ("ready",
// "error", "warning", and the answers of converter_report.h) and an optional text "message";
// anything else on standard output is passed over.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/app_handle.h"
#include "export/child_process.h"
#include "export/converter_report.h"
#include "imap_service/imap_stream.h"
#include "records/filter_settings.h"
#include "records/result.h"

namespace qo {

inline constexpr std::string_view kConverterName = "email-converter";
inline constexpr std::string_view kConverterDoneLine = "{\"action\": \"done\"}\n";

// The running program's own path (/proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> own_executable_path();

struct ConverterSettings {
  // The program the converter belongs to; none when unknown.
  std::optional<std::filesystem::path> executable = own_executable_path();
  // How long the converter may take to say "ready".
  std::chrono::seconds ready_timeout{30};
  // How long the converter may stay silent while the run waits for its answers (the init line's,
  // the last message's): the network's inactivity limit.
  std::chrono::milliseconds idle_limit = kDefaultIdleLimit;
};

// The converter's path: "email-converter" beside `executable` when it exists there, else
// {executable's folder}/../libexec/quorvane-ostrevan/email-converter (not tested for existence).
// Error, when the executable's own path is unknown:
//   "Failed to resolve binary: the program's own path is unknown"
// (the current directory is never searched).
Result<std::filesystem::path> locate_converter(
    const std::optional<std::filesystem::path>& executable);

// The converter's standard input behind a lock, shared by the export run and its per-message
// callback. Dropping the last holder closes the input; the process is never stopped or awaited.
class ConverterChild {
 public:
  // `give_up` (optional): once it says true, a write the converter does not take waits at most
  // 5 s more (a stopped export is not held by a converter that no longer reads).
  explicit ConverterChild(ChildProcess process, std::function<bool()> give_up = {});

  // Writes one whole line under the lock. A write that fails or is given up leaves a cut line in
  // the pipe, so nothing is written after it (later calls do nothing).
  void write_line(std::string_view line);
  // Writes converter_convert_line(message, folder, in_doubt) the same way, its Base64 text made and
  // written a part at a time (the whole line is never held). False when the line was not written
  // whole.
  bool write_convert(std::string_view message, std::string_view folder, bool in_doubt = false);
  // Closes the converter's input (no line is written after it).
  void close_input();
  // Ends a converter that no longer answers.
  void kill();

 private:
  // The pieces in order, with the Base64 of `encoded` written between the first two. False when
  // they were not written whole.
  bool write_pieces(std::span<const std::string_view> pieces, std::string_view encoded);

  std::mutex mu_;
  ChildProcess process_;
  std::function<bool()> give_up_;
  bool broken_ = false;
};

// Writes `line` whole; failures are not reported (the export goes on).
void write_converter_line(ConverterChild& child, std::string_view line);
// Writes the convert line of `message` whole, as write_convert; failures are not reported either.
void write_converter_convert(ConverterChild& child, std::string_view message,
                             std::string_view folder, bool in_doubt = false);

struct StartedConverter {
  // The watcher's thread, joined when this goes: after the converter (declared below, so it ends
  // first) and with it its output have ended.
  std::jthread watcher;
  ChildProcess process;                     // the converter, ready; its input not yet shared
  std::shared_future<void> watcher_done;    // ready once the converter's output has ended
  std::shared_ptr<ConverterReport> report;  // what the watcher hears of the converter
};

// Finds, starts and awaits the converter: standard output lines are read as status lines until
// "ready" (then the watcher takes the rest of the output, events not yet read included). Errors:
//   "Failed to resolve binary: {why}"
//   "Failed to spawn binary: {path}: {system text}"
//   "Sidecar failed to start: {message of an "error" status line, else "Unknown binary error"}"
//   "Sidecar failed to start: Sidecar terminated early with status: Some({code})" / "... None"
//   "Sidecar failed to start: no ready line within {N} s"   (the converter is then ended)
// Output that ends without a termination and without "ready" counts as ready. On failure the
// converter's input is closed and no watcher runs. `app` must outlive the converter's output.
Result<StartedConverter> start_converter(AppHandle* app, const ConverterSettings& settings);

// The watcher: emits "export-error" (a JSON string) for
//   a "warning" status line       "Warning: {message, else "Warning message"}"
//   an "error" status line        "{message, else "Unknown error"}"
//   a standard error line holding "error", "Fatal" or "Exception" (case-sensitive): the line
//   a read error                  its text
//   an end other than exit code 0 "Sidecar process terminated unexpectedly with status: code:
//                                  Some(1), signal: None" (None / Some(n) for each)
// until the output ends. Failed emissions are passed over. Every status line, the end and how the
// converter ended also go to `report` when given.
void watch_converter_output(AppHandle* app, ChildOutput& output, ConverterReport* report = nullptr);

struct StatusLine {
  std::string status;
  std::optional<std::string> message;
  std::optional<uint64_t> seq;  // "seq", when a whole number
  uint64_t left_out = 0;        // "leftOut", when a whole number
};
// A line's status, when it is a JSON object with a text "status" ("message" counts only as a
// text). Bytes that are not UTF-8 are read with U+FFFD in their place.
std::optional<StatusLine> read_status_line(std::string_view bytes);

std::string converter_init_line(std::string_view format, std::string_view output_path,
                                const FilterSettings& filters);
// With `in_doubt` (an earlier run may have written the message already) the line ends with
// "inDoubt":true, which the converter reads as: keep such a file of that run rather than add a
// copy.
std::string converter_convert_line(std::string_view message, std::string_view folder,
                                   bool in_doubt = false);

}  // namespace qo
