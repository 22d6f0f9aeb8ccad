/*
 * Saves an attachment's bytes into a directory without ever overwriting an existing file. The file
 * name is cut to its last path component and stripped of control characters. If that name is
 * taken, numbered variants are tried in turn, and each one is created exclusively. If the write or
 * the close fails, the partly written file is removed before the error is returned.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "imap_service/browsing_reads.h"

namespace qo {
namespace {

// The last path component of `name` ("/" and "\" both separate), control characters dropped.
std::string plain_file_name(std::string_view name) {
  // Cutting at the last separator turns "../../x.txt" into "x.txt", so the name cannot climb out
  // of `dir`.
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7F) out.push_back(static_cast<char>(c));
  return out;
}

// "name.ext" -> "name (n).ext"; a leading dot does not start an extension.
std::string numbered(const std::string& name, int n) {
  size_t dot = name.rfind('.');
  // "report.pdf" with 2 gives "report (2).pdf"; ".bashrc" gives ".bashrc (2)" and "README" gives
  // "README (2)".
  if (dot == std::string::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

std::string os_error_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write moves past the bytes already written and loops; EINTR retries the same write.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> save_attachment(const std::filesystem::path& dir,
                                              std::string_view filename, std::string_view bytes) {
  const std::string name = plain_file_name(filename);
  // "." and ".." would name the directory itself or its parent rather than a new file.
  if (name.empty() || name == "." || name == "..") return err("Invalid attachment file name");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(ec.message());

  constexpr int kMaxTries = 10000;
  // n = 0 tries the plain name, then "name (1).ext" up to "name (9999).ext".
  for (int n = 0; n < kMaxTries; ++n) {
    std::filesystem::path target = dir / (n == 0 ? name : numbered(name, n));
    // O_EXCL: never replace an existing file and never follow a link at the target.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // A name that is taken moves on to the next number; any other open error ends the save.
      if (errno == EEXIST) continue;
      return err(os_error_text(errno));
    }
    Status written = write_all(fd, bytes);
    // A close error is reported only when the write succeeded, so the first error is the one
    // returned.
    if (::close(fd) != 0 && written) written = err(os_error_text(errno));
    if (!written) {
      ::unlink(target.c_str());
      return std::move(written).take_error();
    }
    return target;
  }
  // Reached only when all 10000 names already exist.
  return err(os_error_text(EEXIST));
}

}  // namespace qo
