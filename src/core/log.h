// The program's log: every record goes to standard output and, once the shell has opened it, to
// the log file. Lines read "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC, the message's
// control characters written out (\n, \r, \x1b, ...) so that each record stays one line.
#pragma once

#include <string_view>

namespace qo {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

// Writes one record when `level` passes the level set for `target` (Info globally).
// `target` is the emitting module's path, e.g. "quorvane_ostrevan::migration".
void log(LogLevel level, std::string_view target, std::string_view message);

inline void log_error(std::string_view target, std::string_view m) {
  log(LogLevel::Error, target, m);
}
inline void log_warn(std::string_view target, std::string_view m) {
  log(LogLevel::Warn, target, m);
}
inline void log_info(std::string_view target, std::string_view m) {
  log(LogLevel::Info, target, m);
}
inline void log_debug(std::string_view target, std::string_view m) {
  log(LogLevel::Debug, target, m);
}

}  // namespace qo
