// Where log records go besides standard output: the log file, with its 40000-byte rules, and the
// per-target levels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/log.h"
#include "records/result.h"

namespace qo {

// The size at which the log file is begun anew.
inline constexpr uint64_t kLogFileLimit = 40000;

// Opens `dir`/`file_name` for appending (creating `dir` when needed). A file that already holds
// kLogFileLimit bytes or more is deleted and begun anew. From then on every record also goes to
// this file; before a record would take a non-empty file past the limit, the file is deleted and
// begun anew, and a single record longer than the limit is still written whole.
Status open_log_file(const std::filesystem::path& dir, const std::string& file_name);
// Stops writing to the log file (standard output goes on).
void close_log_file();

// Records whose target begins with `prefix` pass when their level is at most `level` (the longest
// matching prefix wins; Info when none matches).
void set_log_level(std::string_view prefix, LogLevel level);
// Whether a record would be written.
bool log_enabled(LogLevel level, std::string_view target);
// Standard output on or off (on by default).
void set_log_stdout(bool on);
// Console records go to standard error instead of standard output (for tools whose standard
// output is a protocol).
void set_log_stderr(bool on);

// One line as written: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" (UTC, no newline).
std::string format_log_line(int64_t unix_seconds, LogLevel level, std::string_view target,
                            std::string_view message);

}  // namespace qo
