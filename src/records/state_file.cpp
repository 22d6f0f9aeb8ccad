/*
 * Keeps the program's state files on disk with POSIX calls. Reads take a whole file and tell a
 * missing file from one that is there but cannot be read. Writes go to a per-process temporary
 * file that is flushed, renamed over the target and followed by a flush of its folder, after a
 * sweep that deletes temporaries of processes that have ended. A file that cannot be used can be
 * renamed aside under a UTC stamp.
 */
#include "records/state_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>

namespace qo {
namespace {

// Reads errno at once, so it must be built before any other call that may change errno.
Error errno_error() { return err(std::strerror(errno)); }

// write may take fewer bytes than asked; the rest is sent again, and a write interrupted by a
// signal (EINTR) is retried.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error();
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void sync_folder_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  // Flushing the folder makes the rename itself durable; failures are ignored because the file is
  // already in place.
  int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  (void)::fsync(dfd);
  ::close(dfd);
}

// The process id in a temporary file name "{file}.tmp-{pid}" of `file`, or none.
std::optional<pid_t> temporary_file_pid(std::string_view name, std::string_view file) {
  std::string prefix = std::string(file) + ".tmp-";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  // For file "schedules.json", "schedules.json.tmp-4321" gives 4321 and "schedules.json.tmp-43x"
  // gives none; at most nine digits keeps the value below 10^9.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Removes the temporary files of `path` left by writers that no longer run (killed before their
// rename). A file of a live process, our own included, is left alone: it may be that process's
// write under way.
void remove_abandoned_temporary_files(const std::filesystem::path& path) {
  const std::string file = path.filename().native();
  const std::filesystem::path dir = path.parent_path();
  std::error_code ec;
  // Advanced with an error code: a folder that cannot be read ends the sweep, never the write.
  for (std::filesystem::directory_iterator it(dir.empty() ? "." : dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::path& entry = it->path();
    auto pid = temporary_file_pid(entry.filename().native(), file);
    if (!pid || *pid == ::getpid()) continue;
    // kill with signal 0 only probes: success, or any error but ESRCH (such as EPERM for another
    // user's process), counts as alive and the file stays. A pid of 0 is never probed and its file
    // is removed.
    if (*pid > 0 && (::kill(*pid, 0) == 0 || errno != ESRCH)) continue;
    ::unlink(entry.c_str());  // a directory of that name stays: unlink refuses it
  }
}

std::string utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

std::filesystem::path resolve_data_dir(const std::optional<std::filesystem::path>& app_data_dir) {
  if (app_data_dir && !app_data_dir->empty()) return *app_data_dir;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path() : cwd;
}

Status make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    // Builds the path one component at a time: "/a/b" tries "/", "/a", "/a/b". EEXIST is accepted
    // for any existing entry, so a plain file in the way fails only at the next component.
    if (::mkdir(so_far.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return errno_error();
  }
  return {};
}

StateFileText read_state_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means a file stands where a folder should be on the path, so nothing can be at
    // `path` either.
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    return {missing ? StateFileText::Kind::Missing : StateFileText::Kind::Unreadable, {}};
  }
  StateFileText out{StateFileText::Kind::Read, {}};
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      out = {StateFileText::Kind::Unreadable, {}};
      break;
    }
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_state_file(const std::filesystem::path& path, std::string_view text) {
  remove_abandoned_temporary_files(path);
  std::filesystem::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno_error();
  // The mode passed to open applies only when the file is created; fchmod also sets 0600 on a
  // temporary of the same pid left from before.
  Status st = ::fchmod(fd, 0600) == 0 ? write_all(fd, text) : Status(errno_error());
  // Each step runs only while all before it succeeded and the first error is kept; fsync comes
  // before rename so the content is on disk before the name points at it.
  if (st && ::fsync(fd) != 0) st = errno_error();
  if (::close(fd) != 0 && st) st = errno_error();
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = errno_error();
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  sync_folder_of(path);
  return {};
}

Result<std::filesystem::path> set_aside_state_file(const std::filesystem::path& path) {
  std::filesystem::path aside = path;
  aside += ".unreadable-" + utc_stamp();
  if (::rename(path.c_str(), aside.c_str()) != 0) return errno_error();
  return aside;
}

}  // namespace qo
