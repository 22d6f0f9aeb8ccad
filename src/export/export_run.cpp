#include "export/export_run.h"

#include <fmt/format.h>

#include "export/export_mailboxes.h"
#include "imap_service/oauth.h"
#include "migration/migration_commands.h"
#include "records/log.h"
#include "records/state_file.h"

namespace qo {
namespace {

constexpr std::string_view kLogTarget = "quorvane_ostrevan::export";

// Clears is_running when the run ends, whatever its outcome.
class RunningMark {
 public:
  explicit RunningMark(ProgressManager progress) : progress_(std::move(progress)) {
    progress_.progress->update([](MigrationProgress& p) { p.is_running = true; });
  }
  ~RunningMark() {
    progress_.progress->update([](MigrationProgress& p) { p.is_running = false; });
  }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  ProgressManager progress_;
};

}  // namespace

ExportMessageViewFn forward_message_view_to_converter(AppHandle* app,
                                                      std::shared_ptr<ConverterChild> child,
                                                      ProgressManager progress) {
  return [app, child = std::move(child), progress = std::move(progress)](
             uint32_t current, uint32_t total, const std::string& folder,
             std::string_view message) mutable {
    write_converter_convert(*child, message, folder);
    report_migration_progress(progress, app, current, total, folder);
  };
}

ExportMessageFn forward_message_to_converter(AppHandle* app, std::shared_ptr<ConverterChild> child,
                                             ProgressManager progress) {
  return [view = forward_message_view_to_converter(app, std::move(child), std::move(progress))](
             uint32_t current, uint32_t total, const std::string& folder, std::string message) {
    view(current, total, folder, message);
  };
}

Status export_with_converter(AppHandle* app, AccountConfig source, std::vector<std::string> folders,
                             std::string format, std::string output_path, FilterSettings filters,
                             std::shared_ptr<ControlByte> control, ProgressManager progress,
                             const ExportOptions& options) {
  if (!control) control = std::make_shared<ControlByte>();
  RunningMark running(progress);
  // A failed refresh leaves the given access token in place.
  if (source.refresh_token) (void)refresh_access_token(source);
  log_info(kLogTarget,
           fmt::format("Starting Export process for {} folders to format: {}. Output path: {}",
                       folders.size(), format, output_path));

  auto started = start_converter(app, options.converter);
  if (!started) return std::move(started).take_error();
  if (options.watcher_done) *options.watcher_done = started->watcher_done;
  auto stopped = [control] { return control->get() == Control::Stopped; };
  if (Status st =
          started->process.write_all(converter_init_line(format, output_path, filters), stopped);
      !st)
    return err("Failed to init binary: " + st.error());

  // The sync history keeps what was exported per output path: the folder written is the target.
  filters.target_path = output_path;
  auto child = std::make_shared<ConverterChild>(std::move(started->process), stopped);
  ExportMessageViewFn forward = forward_message_view_to_converter(app, child, progress);
  Status st = export_mailboxes(std::move(forward), std::move(folders), std::move(filters), source,
                               control, resolve_data_dir(app));
  if (!st) return st;
  write_converter_line(*child, kConverterDoneLine);
  return {};
}

}  // namespace qo
