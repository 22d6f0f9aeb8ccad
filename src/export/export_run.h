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

#include "export/converter.h"
#include "imap_service/account_config.h"
#include "records/app_handle.h"
#include "records/filter_settings.h"
#include "records/result.h"
#include "records/shared_state.h"

namespace qo {

// What an export loop calls once for every message or item it hands over: the count so far, the
// total, the folder (name, Graph id or virtual folder id) and the raw message, taken over.
using ExportMessageFn = std::function<void(uint32_t current, uint32_t total,
                                           const std::string& folder, std::string message)>;

// The same for a message the loop only lends for the call (the IMAP loop hands over each message
// straight from the client's response buffer).
using ExportMessageViewFn = std::function<void(
    uint32_t current, uint32_t total, const std::string& folder, std::string_view message)>;

// The export run's callback: writes the convert line (a failed write goes unnoticed), then stores
// {current, total, folder, is_running: true} in the progress record and emits
// "migration-progress" with it.
ExportMessageViewFn forward_message_view_to_converter(AppHandle* app,
                                                      std::shared_ptr<ConverterChild> child,
                                                      ProgressManager progress);
// The same, taking the message over (it is released once written).
ExportMessageFn forward_message_to_converter(AppHandle* app, std::shared_ptr<ConverterChild> child,
                                             ProgressManager progress);

struct ExportOptions {
  ConverterSettings converter;
  // When set, receives the watcher's end (tests wait for the converter's last events with it).
  std::shared_future<void>* watcher_done = nullptr;
};

// Marks the progress record running, refreshes the source's access token when a refresh token is
// given (a failure keeps the given one), logs "Starting Export process for {n} folders to format:
// {format}. Output path: {path}", starts the converter, writes the init line, runs
// export_mailboxes (with the output path as the filters' targetPath, the sync history's target)
// and, after a successful loop (a stop included), writes the done line. The
// converter's input is closed whenever the run ends; is_running is cleared in every outcome.
// Errors: start_converter's texts, "Failed to init binary: {system text}", the loop's text.
Status export_with_converter(AppHandle* app, AccountConfig source, std::vector<std::string> folders,
                             std::string format, std::string output_path, FilterSettings filters,
                             std::shared_ptr<ControlByte> control, ProgressManager progress,
                             const ExportOptions& options = {});

}  // namespace qo
