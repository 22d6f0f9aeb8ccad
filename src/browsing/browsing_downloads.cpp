#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "browsing/browsing_reads.h"
#include "records/path_part.h"
#include "records/utf8.h"

namespace qo {
namespace {

// The last path component of `name` ("/" and "\" both separate), control characters and
// bidirectional controls (records/path_part.h) dropped; bytes that are no UTF-8 are kept.
std::string plain_file_name(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  out.reserve(name.size());
  for (size_t at = 0; at < name.size();) {
    const utf8::Sequence sequence = utf8::sequence_at(name, at);
    std::string_view piece = name.substr(at, sequence.length);
    at += piece.size();
    if (!sequence.valid) {
      out.append(piece);
      continue;
    }
    char32_t c = utf8::code_point(piece);
    if (!is_control(c) && !is_bidi_control(c)) out.append(piece);
  }
  return out;
}

// A longer text after the last dot is no extension worth keeping whole.
constexpr size_t kMaxExtensionBytes = 32;

// `name` as stem + `suffix` + extension within kMaxNameBytes: the extension (from the last dot; a
// leading dot does not start one) is kept and the stem shortened. "name.ext" with suffix " (2)"
// gives "name (2).ext".
std::string fitted(std::string_view name, std::string_view suffix) {
  size_t dot = name.rfind('.');
  std::string_view ext;
  if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= kMaxExtensionBytes)
    ext = name.substr(dot);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  std::string out(utf8::prefix(stem, kMaxNameBytes - suffix.size() - ext.size()));
  out.append(suffix).append(ext);
  return out;
}

std::string os_error_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes `bytes` to a new hidden file in `dir` and flushes it. Returns its path, or the OS's error
// text (nothing left behind).
Result<std::filesystem::path> write_flushed_part(const std::filesystem::path& dir,
                                                 std::string_view bytes) {
  std::string part = (dir / ".download-XXXXXX.part").string();
  int fd = ::mkostemps(part.data(), 5, O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  Status written = write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = err(os_error_text(errno));
  if (::close(fd) != 0 && written) written = err(os_error_text(errno));
  if (!written) {
    ::unlink(part.c_str());
    return std::move(written).take_error();
  }
  return std::filesystem::path(part);
}

// Gives `part` the name `target` unless something (a file, a link, a dangling link) has it:
// true when named, false when taken, or the OS's error text.
Result<bool> name_without_replacing(const std::filesystem::path& part,
                                    const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return err(os_error_text(errno));
  // A file system without the no-replace rename: a second link never replaces either.
  if (::link(part.c_str(), target.c_str()) != 0)
    return errno == EEXIST ? Result<bool>(false) : err(os_error_text(errno));
  ::unlink(part.c_str());
  return true;
}

}  // namespace

Result<std::filesystem::path> save_attachment(const std::filesystem::path& dir,
                                              std::string_view filename, std::string_view bytes) {
  const std::string name = plain_file_name(filename);
  if (name.empty() || name == "." || name == "..") return err("Invalid attachment file name");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(ec.message());

  // The file is whole and flushed before it has its name, so a name never shows a partial file.
  auto part = write_flushed_part(dir, bytes);
  if (!part) return std::move(part).take_error();
  constexpr int kMaxTries = 10000;
  for (int n = 0; n < kMaxTries; ++n) {
    std::filesystem::path target = dir / fitted(name, n == 0 ? "" : fmt::format(" ({})", n));
    auto named = name_without_replacing(*part, target);
    if (!named) {
      ::unlink(part->c_str());
      return std::move(named).take_error();
    }
    if (!*named) continue;
    // The new name itself is kept by flushing the folder that holds it.
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || ::fsync(dir_fd) != 0) {
      const int code = errno;
      if (dir_fd >= 0) ::close(dir_fd);
      ::unlink(target.c_str());
      return err(os_error_text(code));
    }
    ::close(dir_fd);
    return target;
  }
  ::unlink(part->c_str());
  return err(os_error_text(EEXIST));
}

}  // namespace qo
