// The program's log: standard output and the log file, one line per record, UTC time stamps.
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "core/log_file.h"

namespace qo {
namespace {

struct LogSink {
  std::mutex mu;
  int fd = -1;
  std::filesystem::path path;
  bool to_stdout = true;
  bool to_stderr = false;
  std::map<std::string, LogLevel, std::less<>> levels;
};

LogSink& sink() {
  static LogSink* s = new LogSink();  // never destroyed: detached threads may log at exit
  return *s;
}

const char* level_name(LogLevel level) {
  static const char* names[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  return names[static_cast<int>(level)];
}

int open_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

uint64_t file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Deletes the file and begins a new empty one at the same path; called with the lock held.
void start_anew(LogSink& s) {
  if (s.fd >= 0) ::close(s.fd);
  ::unlink(s.path.c_str());
  s.fd = open_append(s.path);
}

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Creates the missing folders of `dir`, each readable by the user only.
void create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path part;
  for (const auto& piece : dir) {
    part /= piece;
    ::mkdir(part.c_str(), 0700);
  }
}

// Appends `message` with its control characters but the tab written out (\n, \r, \x1b, ...):
// messages carry text from servers and files (folder names, error replies), and a
// line break in one must not start a record of its own, nor an escape sequence reach a terminal.
void append_escaped(std::string& line, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 0x20 && c != 0x7f) || c == '\t') {
      line += ch;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 0xf];
    }
  }
}

}  // namespace

std::string format_log_line(int64_t unix_seconds, LogLevel level, std::string_view target,
                            std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += "[";
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  append_escaped(line, message);
  return line;
}

Status open_log_file(const std::filesystem::path& dir, const std::string& file_name) {
  create_private_dirs(dir);
  std::filesystem::path path = dir / file_name;
  int fd = open_append(path);
  if (fd < 0) return err("cannot open the log file " + path.string() + ": " + std::strerror(errno));
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = fd;
  s.path = path;
  if (file_size(fd) >= kLogFileLimit) start_anew(s);
  return {};
}

void close_log_file() {
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

void set_log_level(std::string_view prefix, LogLevel level) {
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  s.levels[std::string(prefix)] = level;
}

void set_log_stdout(bool on) {
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  s.to_stdout = on;
}

void set_log_stderr(bool on) {
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  s.to_stderr = on;
}

static LogLevel level_for(const LogSink& s, std::string_view target) {
  LogLevel level = LogLevel::Info;
  size_t best = 0;
  bool found = false;
  for (const auto& [prefix, lv] : s.levels) {
    if (target.substr(0, prefix.size()) == prefix && (!found || prefix.size() >= best)) {
      best = prefix.size();
      level = lv;
      found = true;
    }
  }
  return level;
}

bool log_enabled(LogLevel level, std::string_view target) {
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  return level <= level_for(s, target);
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  if (level > level_for(s, target)) return;
  auto now = std::chrono::system_clock::now();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = format_log_line(secs, level, target, message) + "\n";
  if (s.to_stdout || s.to_stderr) {
    std::FILE* out = s.to_stderr ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
  if (s.fd < 0) return;
  uint64_t size = file_size(s.fd);
  if (size > 0 && size + line.size() > kLogFileLimit) start_anew(s);
  if (s.fd >= 0) write_all(s.fd, line);
}

}  // namespace qo
