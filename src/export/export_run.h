// One export run: the converter started and fed, message by message, by the export loop, with the
// shared progress record kept up to date.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.h"
#include "core/shared_state.h"
#include "export/converter.h"
#include "imap_service/account_config.h"
#include "records/filter_settings.h"
#include "records/result.h"

namespace qo {

// What an export loop calls once for every message or item it hands over: the count so far, the
// total, the folder (name, Graph id or virtual folder id) and the raw message, taken over.
using ExportMessageFn = std::function<void(uint32_t current, uint32_t total,
                                           const std::string& folder, std::string message)>;

// The same for a message the loop only lends for the call (the IMAP loop hands over each message
// straight from the client's response buffer), with the path the converter files it under
// ("/" between levels; the IMAP loop's folder_output_path, a Graph folder's path as it is).
using ExportMessageViewFn =
    std::function<void(uint32_t current, uint32_t total, const std::string& folder,
                       const std::string& output_folder, std::string_view message)>;

// Whether the message of a folder handed over now may have been written by an earlier run.
using InDoubtFn = std::function<bool(const std::string& folder)>;

// The export run's callback: writes the convert line with the output folder (a failed write goes
// unnoticed; marked in doubt where `in_doubt` says so of the folder), then stores {current, total,
// folder, is_running: true} in the progress record and emits "migration-progress" with it.
ExportMessageViewFn forward_message_view_to_converter(AppHandle* app,
                                                      std::shared_ptr<ConverterChild> child,
                                                      ProgressManager progress,
                                                      InDoubtFn in_doubt = {});
// The same, taking the message over (it is released once written), filed under its folder.
ExportMessageFn forward_message_to_converter(AppHandle* app, std::shared_ptr<ConverterChild> child,
                                             ProgressManager progress);

struct ExportOptions {
  ConverterSettings converter;
  // When set, receives the watcher's end (tests wait for the converter's last events with it).
  std::shared_future<void>* watcher_done = nullptr;
};

// Opens the run envelope (RunEnvelope: the control byte set to running, the progress record
// marked running, of kind migration for the format "thunderbird" and export for any other, the
// source's access token refreshed when a refresh token is given), logs "Starting Export process
// for {n} folders to format: {format}. Output path: {path}", starts the converter, writes the
// init line and waits for its answer (nothing is fetched when the converter refuses it), runs
// export_mailboxes (the sync history under export_history_key(filters with the output path as
// targetPath, format), advanced only over messages the converter confirmed written) and, after a
// successful loop (a stop included), writes the done line; a loop that went through every folder
// and lowered its total after the last message's progress report (the last messages left out)
// reports the progress once more with the final count. The converter's input is then closed and
// the run waits for the converter's last line (after a failed loop: the end of its output), as
// long as it is heard from at least once every idle limit. is_running is cleared in every
// outcome. Output folders the run made (the output path was missing) are removed again at the end
// when they hold nothing but empty folders; a folder that was there before is never removed.
//
// Success only when every message handed over is confirmed written and the converter finished.
// Errors (each also logged), exactly:
//   start_converter's texts; "Failed to init binary: {system text}";
//   "Export failed: {the converter's refusal of the init line}" (or "the converter gave no answer
//     to the init line within {n} s", "the converter ended before it answered the init line
//     ({how})");
//   the loop's text;
//   "Export failed: {n} of {total} messages were not written: {first failure}"
//   "Export failed: the converter ended unexpectedly ({exit code N | signal N | no exit status})
//     after {answered} of {total} messages"
//   "Export failed: the converter gave no answer for {n} s after {answered} of {total} messages"
//   "Export failed: none of the {n} message(s) held anything the {format} format writes; nothing
//     was written" (the converter left every one out: plain mail as calendars or contacts)
// On success, once the loop went through every folder: "Export completed. Processed {n} out of
// {total} total messages from {folder names} folders." is logged.
Status export_with_converter(AppHandle* app, AccountConfig source, std::vector<std::string> folders,
                             std::string format, std::string output_path, FilterSettings filters,
                             std::shared_ptr<ControlByte> control, ProgressManager progress,
                             const ExportOptions& options = {});

}  // namespace qo
