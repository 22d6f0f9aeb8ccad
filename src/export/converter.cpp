/*
 * Locates and starts the converter, waits until it says "ready", then hands its output to a
 * watcher thread. The watcher turns status lines, error-looking standard error lines and an
 * unexpected end into log entries, "export-error" events and ConverterReport updates.
 * ConverterChild writes to the converter's input under one mutex, so lines from different callers
 * never interleave. A write that fails marks the input broken and closes it. The line builders and
 * read_status_line define the JSON both sides exchange.
 */
#include "export/converter.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "records/base64.h"
#include "records/json_writer.h"
#include "records/utf8.h"

namespace qo {
namespace {

// The grace starts at give_up_'s first true within one write_pieces call. It is not reset if
// give_up_ later says false.
constexpr auto kGiveUpGrace = std::chrono::seconds(5);
// Bytes of a message encoded at a time when its convert line is written (a multiple of 3).
constexpr size_t kEncodeChunk = 3 * 16384;

std::string optional_number(const std::optional<int>& n) {
  return n ? fmt::format("Some({})", *n) : std::string("None");
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

constexpr std::string_view kLogTarget = "quorvane_ostrevan::export";

// The converter's errors and warnings go to the log too: the pages show a run's first one and
// only count the rest.
void emit_export_error(AppHandle* app, std::string_view text) {
  // Only texts with the exact prefix the watcher adds to "warning" lines are logged as warnings.
  // The event payload is the text as a JSON string, and a failed emit is ignored.
  if (text.starts_with("Warning: "))
    log_warn(kLogTarget, text);
  else
    log_error(kLogTarget, text);
  if (app) (void)app->emit("export-error", json_string(text));
}

bool has_error_word(std::string_view line) {
  // A plain case-sensitive substring search: "Fatal error" matches, and so does a longer word
  // holding "error".
  for (std::string_view word : {"error", "Fatal", "Exception"})
    if (line.find(word) != std::string_view::npos) return true;
  return false;
}

// The start-up wait: none once the converter is ready, else the reason it is not.
std::optional<std::string> failure_before_ready(ChildEvent event) {
  // start_converter keeps only the value from the event that ends its wait. A "ready" line or End
  // gives none, an "error" line gives its message, and Terminated gives e.g. "... status:
  // Some(2)", or "None" when a signal ended it.
  switch (event.kind) {
    case ChildEvent::Kind::StdoutLine: {
      auto status = read_status_line(event.text);
      if (status && status->status == "error")
        return status->message.value_or("Unknown binary error");
      return std::nullopt;
    }
    case ChildEvent::Kind::Terminated:
      return "Sidecar terminated early with status: " + optional_number(event.exit_code);
    default:
      return std::nullopt;
  }
}

// Standard error lines, read errors and other standard output lines are consumed by the start-up
// loop and never reach the watcher.
bool ends_wait(const ChildEvent& event) {
  switch (event.kind) {
    case ChildEvent::Kind::StdoutLine: {
      auto status = read_status_line(event.text);
      return status && (status->status == "ready" || status->status == "error");
    }
    case ChildEvent::Kind::Terminated:
    case ChildEvent::Kind::End:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::filesystem::path> own_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

Result<std::filesystem::path> locate_converter(
    const std::optional<std::filesystem::path>& executable) {
  // A relative path is refused, so the result never depends on the current directory.
  if (!executable || !executable->is_absolute())
    return err("Failed to resolve binary: the program's own path is unknown");
  const std::filesystem::path dir = executable->parent_path();
  std::filesystem::path beside = dir / kConverterName;
  std::error_code ec;
  (void)std::filesystem::status(beside, ec);
  if (!ec) return beside;
  return dir.parent_path() / "libexec" / "quorvane-ostrevan" / kConverterName;
}

ConverterChild::ConverterChild(ChildProcess process, std::function<bool()> give_up)
    : process_(std::move(process)), give_up_(std::move(give_up)) {}

void ConverterChild::write_line(std::string_view line) {
  const std::string_view pieces[] = {line};
  write_pieces(pieces, {});
}

bool ConverterChild::write_convert(std::string_view message, std::string_view folder,
                                   bool in_doubt) {
  // The line of an empty message, split where the Base64 text goes; Base64 needs no JSON escaping.
  const std::string empty = converter_convert_line("", folder, in_doubt);
  constexpr std::string_view kField = "\"emlBase64\":\"";
  // With an empty message the field reads "emlBase64":"", so `at` lands between its two quotes.
  // The first piece ends with the opening quote and the second starts with the closing one.
  const size_t at = empty.find(kField) + kField.size();
  const std::string_view line = empty;
  const std::string_view pieces[] = {line.substr(0, at), line.substr(at)};
  return write_pieces(pieces, message);
}

void ConverterChild::close_input() {
  // Taken under the lock, so the input is never closed in the middle of another caller's line.
  // broken_ makes every later write return false at once.
  std::lock_guard lock(mu_);
  broken_ = true;
  process_.close_stdin();
}

void ConverterChild::kill() {
  std::lock_guard lock(mu_);
  process_.kill();
}

bool ConverterChild::write_pieces(std::span<const std::string_view> pieces,
                                  std::string_view encoded) {
  // The lock is held for the whole line, every Base64 part included, so lines from the export run
  // and the per-message callback cannot interleave.
  std::lock_guard lock(mu_);
  if (broken_) return false;
  std::optional<std::chrono::steady_clock::time_point> asked_since;
  auto give_up = [&] {
    if (!give_up_ || !give_up_()) return false;
    auto now = std::chrono::steady_clock::now();
    if (!asked_since) asked_since = now;
    return now - *asked_since >= kGiveUpGrace;
  };
  auto put = [&](std::string_view bytes) {
    if (process_.write_all(bytes, give_up)) return true;
    // Any later byte would extend a cut JSON line, so the input is closed and the converter sees
    // end of input instead.
    broken_ = true;
    process_.close_stdin();
    return false;
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!put(pieces[i])) return false;
    // Parts go only after the first piece. E.g. a 100000-byte message is sent as 49152, 49152 and
    // 1696 bytes, giving 65536 + 65536 + 2264 characters: 133336, the Base64 of the whole.
    if (i + 1 < pieces.size())
      // Whole groups of three bytes per part, so the parts join into the Base64 of the whole.
      for (size_t from = 0; from < encoded.size(); from += kEncodeChunk)
        if (!put(base64::encode(encoded.substr(from, kEncodeChunk)))) return false;
  }
  return true;
}

void write_converter_line(ConverterChild& child, std::string_view line) { child.write_line(line); }

void write_converter_convert(ConverterChild& child, std::string_view message,
                             std::string_view folder, bool in_doubt) {
  child.write_convert(message, folder, in_doubt);
}

Result<StartedConverter> start_converter(AppHandle* app, const ConverterSettings& settings) {
  auto path = locate_converter(settings.executable);
  if (!path) return std::move(path).take_error();
  auto child = ChildProcess::spawn(*path);
  if (!child) return err("Failed to spawn binary: " + child.error());
  std::shared_ptr<ChildOutput> output = child->take_output();

  const auto deadline = std::chrono::steady_clock::now() + settings.ready_timeout;
  std::optional<std::string> failure;
  for (;;) {
    auto event = output->next_until(deadline);
    if (!event) {
      // Returning here destroys the ChildProcess, whose destructor closes its input and waits for
      // its reader threads.
      child->kill();
      return err(fmt::format("Sidecar failed to start: no ready line within {} s",
                             settings.ready_timeout.count()));
    }
    failure = failure_before_ready(*event);
    if (ends_wait(*event)) break;
  }
  if (failure) return err("Sidecar failed to start: " + *failure);

  std::promise<void> done;
  std::shared_future<void> watcher_done = done.get_future().share();
  auto report = std::make_shared<ConverterReport>();
  // The lambda must be mutable because set_value changes the promise it owns. Its copies of the
  // output and report pointers keep both alive after this function returns.
  std::jthread watcher([app, output, report, done = std::move(done)]() mutable {
    watch_converter_output(app, *output, report.get());
    // Reached only after the End event, so a ready watcher_done means the output has ended.
    done.set_value();
  });
  return StartedConverter{std::move(watcher), std::move(child).value(), std::move(watcher_done),
                          std::move(report)};
}

void watch_converter_output(AppHandle* app, ChildOutput& output, ConverterReport* report) {
  for (;;) {
    ChildEvent event = output.next();
    switch (event.kind) {
      case ChildEvent::Kind::StdoutLine: {
        auto status = read_status_line(event.text);
        if (!status) break;
        // Every status line goes to the report, including "ready" and the per-message answers that
        // raise no event here.
        if (report) report->take(*status);
        if (status->status == "warning")
          emit_export_error(app, "Warning: " + status->message.value_or("Warning message"));
        else if (status->status == "error")
          emit_export_error(app, status->message.value_or("Unknown error"));
        break;
      }
      case ChildEvent::Kind::StderrLine: {
        std::string line = utf8::repaired(event.text);
        if (has_error_word(line)) emit_export_error(app, line);
        break;
      }
      case ChildEvent::Kind::Error:
        emit_export_error(app, event.text);
        break;
      case ChildEvent::Kind::Terminated:
        if (report) report->terminated(event.exit_code, event.signal);
        // The optional equals 0 only when it holds 0, so an end by signal, which has no exit code,
        // is reported.
        if (event.exit_code == 0) break;
        emit_export_error(
            app, fmt::format("Sidecar process terminated unexpectedly with status: "
                             "code: {}, signal: {}",
                             optional_number(event.exit_code), optional_number(event.signal)));
        break;
      case ChildEvent::Kind::End:
        if (report) report->output_ended();
        return;
    }
  }
}

std::optional<StatusLine> read_status_line(std::string_view bytes) {
  // Exceptions are off, so malformed JSON gives a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(utf8::repaired(bytes), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto status = doc.find("status");
  if (status == doc.end() || !status->is_string()) return std::nullopt;
  StatusLine line{status->get<std::string>(), std::nullopt, std::nullopt, 0};
  auto message = doc.find("message");
  if (message != doc.end() && message->is_string()) line.message = message->get<std::string>();
  auto seq = doc.find("seq");
  // is_number_unsigned rejects negative and fractional numbers: "seq":-1 or "seq":2.5 leave seq
  // empty, and a rejected or absent "leftOut" stays 0.
  if (seq != doc.end() && seq->is_number_unsigned()) line.seq = seq->get<uint64_t>();
  auto left_out = doc.find("leftOut");
  if (left_out != doc.end() && left_out->is_number_unsigned())
    line.left_out = left_out->get<uint64_t>();
  return line;
}

std::string converter_init_line(std::string_view format, std::string_view output_path,
                                const FilterSettings& filters) {
  JsonWriter w;
  w.begin_object();
  w.key("action").string("init");
  w.key("combineIntoSingleFile").boolean(filters.combine_into_single_file);
  w.key("folderName").string("Migration_Export");
  w.key("format").string(format);
  w.key("namingConvention").string(filters.naming_convention);
  w.key("outputPath").string(output_path);
  w.key("splitPstMbox").boolean(filters.split_pst_mbox);
  w.key("splitSizeBytes").unsigned_int(filters.split_size_bytes);
  w.end_object();
  std::string line = std::move(w).take();
  line.push_back('\n');
  return line;
}

std::string converter_convert_line(std::string_view message, std::string_view folder,
                                   bool in_doubt) {
  JsonWriter w;
  w.begin_object();
  w.key("action").string("convert");
  w.key("emlBase64").string(base64::encode(message));
  w.key("folder").string(folder);
  // "inDoubt" is left out unless true. write_convert splits this line at the emlBase64 field.
  if (in_doubt) w.key("inDoubt").boolean(true);
  w.end_object();
  std::string line = std::move(w).take();
  line.push_back('\n');
  return line;
}

}  // namespace qo
