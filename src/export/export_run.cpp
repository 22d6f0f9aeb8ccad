#include "export/export_run.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "export/export_mailboxes.h"
#include "records/state_file.h"
#include "source_reading/run_control.h"

namespace qo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "quorvane_ostrevan::export";

}  // namespace

ExportMessageViewFn forward_message_view_to_converter(AppHandle* app,
                                                      std::shared_ptr<ConverterChild> child,
                                                      ProgressManager progress,
                                                      InDoubtFn in_doubt) {
  return [app, child = std::move(child), progress = std::move(progress),
          in_doubt = std::move(in_doubt)](
             uint32_t current, uint32_t total, const std::string& folder,
             const std::string& output_folder, std::string_view message) mutable {
    write_converter_convert(*child, message, output_folder, in_doubt && in_doubt(folder));
    report_migration_progress(progress, app, current, total, folder);
  };
}

ExportMessageFn forward_message_to_converter(AppHandle* app, std::shared_ptr<ConverterChild> child,
                                             ProgressManager progress) {
  return [view = forward_message_view_to_converter(app, std::move(child), std::move(progress))](
             uint32_t current, uint32_t total, const std::string& folder, std::string message) {
    view(current, total, folder, folder, message);
  };
}

namespace {

// The run's answer once the converter has said all it will: success only when every message
// handed over is confirmed under its final name and the converter finished cleanly, and not when
// every one of them held nothing the format writes (plain mail exported as calendars or
// contacts): that run wrote nothing.
Status converter_verdict(const ConverterReport::Summary& s, uint64_t handed_over, bool heard,
                         std::chrono::milliseconds idle, std::string_view format) {
  if (!heard)
    return err(fmt::format(
        "Export failed: the converter gave no answer for {} s after {} of {} "
        "messages",
        std::chrono::duration_cast<std::chrono::seconds>(idle).count(), s.answered, handed_over));
  if (!s.finished)
    return err(
        fmt::format("Export failed: the converter ended unexpectedly ({}) after {} of {} "
                    "messages",
                    s.end_text, s.answered, handed_over));
  if (s.written < handed_over)
    return err(fmt::format("Export failed: {} of {} messages were not written: {}",
                           handed_over - s.written, handed_over,
                           s.first_failure.value_or("the converter did not confirm them")));
  if (handed_over > 0 && s.left_out >= handed_over)
    return err(fmt::format(
        "Export failed: none of the {} message(s) held anything the {} format writes; nothing was "
        "written",
        handed_over, format));
  return {};
}

Status logged_failure(Status st) {
  if (!st) log_error(kLogTarget, st.error());
  return st;
}

// The progress last reported for a message handed over.
struct ReportedProgress {
  uint32_t current = 0;
  uint32_t total = 0;
  std::string folder;
};

// A run whose last messages were left out (duplicates, attachments, gone from the server) lowered
// its total after the last report: the progress is reported once more with the final count, so it
// ends where the run did instead of short of a total that no longer holds. Nothing when the run
// counted nothing to the end (a stop, nothing found).
void report_final_count(ProgressManager& progress, AppHandle* app, const ReportedProgress& last,
                        const ExportCounts& counts) {
  if (counts.total == 0) return;
  if (last.current == counts.handed_over && last.total == counts.total) return;
  report_migration_progress(progress, app, counts.handed_over, counts.total, last.folder);
}

// The outermost folder of the output path that does not exist before the run: the converter makes
// it and the folders below it. When the run ends it goes again if nothing but empty folders is in
// it (a run that failed before its first file, or found nothing to write), so an account whose
// run wrote nothing leaves no empty folder named after it. A folder that was there before the run
// is never touched.
class FolderMadeForTheRun {
 public:
  explicit FolderMadeForTheRun(const std::string& output_path) : top_(first_missing(output_path)) {}
  FolderMadeForTheRun(const FolderMadeForTheRun&) = delete;
  FolderMadeForTheRun& operator=(const FolderMadeForTheRun&) = delete;
  ~FolderMadeForTheRun() {
    if (!top_.empty()) remove_if_empty(top_);
  }

 private:
  static fs::path first_missing(const std::string& output_path) {
    if (output_path.empty()) return {};
    std::error_code ec;
    fs::path path = fs::absolute(fs::path(output_path), ec).lexically_normal();
    if (ec) return {};
    if (!path.has_filename()) path = path.parent_path();  // "/a/b/" names "/a/b"
    fs::path missing;
    for (; path.has_relative_path(); path = path.parent_path()) {
      if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) break;
      missing = path;
    }
    return ec ? fs::path() : missing;  // a folder that cannot be looked at counts as there
  }

  // Removes `dir` when it holds only folders that hold nothing; true when it is gone. A link or a
  // file anywhere below keeps it.
  static bool remove_if_empty(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return false;
    bool empty = true;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      empty = remove_if_empty(it->path()) && empty;
    return !ec && empty && fs::remove(dir, ec);
  }

  fs::path top_;
};

}  // namespace

Status export_with_converter(AppHandle* app, AccountConfig source, std::vector<std::string> folders,
                             std::string format, std::string output_path, FilterSettings filters,
                             std::shared_ptr<ControlByte> control, ProgressManager progress,
                             const ExportOptions& options) {
  if (!control) control = std::make_shared<ControlByte>();
  // An export into a mail program's profile is a migration to the user (the pages start it from
  // the migration screen).
  RunEnvelope run(control, progress, format == "thunderbird" ? RunKind::Migration : RunKind::Export,
                  {&source});
  log_info(kLogTarget,
           fmt::format("Starting Export process for {} folders to format: {}. Output path: {}",
                       folders.size(), format, output_path));
  const FolderMadeForTheRun made(output_path);

  auto started = start_converter(app, options.converter);
  if (!started) return logged_failure(std::move(started).take_error());
  if (options.watcher_done) *options.watcher_done = started->watcher_done;
  auto stopped = [control] { return control->get() == Control::Stopped; };
  if (Status st =
          started->process.write_all(converter_init_line(format, output_path, filters), stopped);
      !st)
    return logged_failure(err("Failed to init binary: " + st.error()));
  const std::chrono::milliseconds idle = options.converter.idle_limit;
  std::shared_ptr<ConverterReport> report = started->report;
  if (Status st = report->wait_for_init(idle); !st) {
    // A converter that refused the init line ends by itself once its input is closed (when
    // `started` goes), so its end is not reported as an unexpected one; one that gave no answer
    // is stopped.
    if (!report->init_answered()) started->process.kill();
    return logged_failure(err("Export failed: " + st.error()));
  }

  // The sync history keeps what was exported per output path and format.
  filters.target_path = output_path;
  ExportHistory history(resolve_data_dir(app), export_history_key(filters, format),
                        [report](uint64_t n) { return report->written(n); });
  auto child = std::make_shared<ConverterChild>(std::move(started->process), stopped);
  uint64_t handed_over = 0;
  ReportedProgress last;
  ExportMessageViewFn forward =
      [&handed_over, &last,
       inner = forward_message_view_to_converter(
           app, child, progress,
           [&history](const std::string& folder) { return history.in_doubt(folder); })](
          uint32_t current, uint32_t total, const std::string& folder,
          const std::string& output_folder, std::string_view message) {
        ++handed_over;
        last.current = current;
        last.total = total;
        if (last.folder != folder) last.folder = folder;
        inner(current, total, folder, output_folder, message);
      };
  ExportCounts counts;
  Status loop = export_mailboxes(std::move(forward), std::move(folders), std::move(filters), source,
                                 control, &history, &counts);
  if (loop) report_final_count(progress, app, last, counts);
  // After a failed loop the converter gets no done line: it completes no file, and only messages
  // already under their final names count.
  if (loop) write_converter_line(*child, kConverterDoneLine);
  child->close_input();
  const bool heard = report->wait_for_end(static_cast<bool>(loop), idle);
  if (!heard) child->kill();
  history.record();
  if (!loop) return logged_failure(std::move(loop));
  if (Status st = converter_verdict(report->summary(), handed_over, heard, idle, format); !st)
    return logged_failure(std::move(st));
  if (counts.total > 0)
    log_info(kLogTarget, fmt::format("Export completed. Processed {} out of {} total messages "
                                     "from {} folders.",
                                     counts.handed_over, counts.total, counts.folder_names));
  return {};
}

}  // namespace qo
