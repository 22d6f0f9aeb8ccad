/*
 * Finds the "Mail/Local Folders" directory of the user's default Thunderbird profile.
 * detect_thunderbird_profile goes through the candidate Thunderbird folders in order and reads
 * each profiles.ini as UTF-8 text. It then tries three lookups in turn: install-section "Default="
 * lines, the "Path=" of a section marked "Default=1", and a directory name containing "default".
 * The parsing helpers only split text into trimmed lines and '['-separated pieces, so a key is
 * found wherever it stands in its piece. user_home_dir supplies the home folder the search starts
 * from.
 */
#include "export/thunderbird.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "records/ascii.h"
#include "records/utf8.h"

namespace qo {
namespace {

namespace fs = std::filesystem;

// An error while checking, such as a permission failure, counts as the path being absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Using `<=` yields a last empty line after a trailing '\n', and a single empty line for empty
  // text. Trimming drops a CR, so CR LF line ends work as well.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(ascii::trim(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// The pieces of the text between "[" characters (the piece before the first one included).
std::vector<std::string_view> sections(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('[', start);
    // With no further '[', substr with npos takes the rest of the text as the last piece.
    out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::optional<std::string_view> value_after(std::string_view line, std::string_view prefix) {
  // substr clamps to the line, so a line shorter than the prefix simply fails to match.
  if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
  return line.substr(prefix.size());
}

// Install sections name their default profile with "Default=" (relative to the folder).
std::optional<fs::path> from_default_lines(const fs::path& folder, std::string_view ini) {
  for (std::string_view line : trimmed_lines(ini)) {
    auto value = value_after(line, "Default=");
    if (!value || value->empty()) continue;
    fs::path candidate = folder / fs::path(std::string(*value));
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// Profile sections marked "Default=1" give their folder with "Path=".
std::optional<fs::path> from_default_section(const fs::path& folder, std::string_view ini) {
  for (std::string_view section : sections(ini)) {
    if (section.find("Default=1") == std::string_view::npos) continue;
    // "IsRelative=0" only takes effect when the path is also absolute; a relative Path= is still
    // joined to the folder.
    const bool absolute = section.find("IsRelative=0") != std::string_view::npos;
    for (std::string_view line : trimmed_lines(section)) {
      auto value = value_after(line, "Path=");
      if (!value || value->empty()) continue;
      fs::path path{std::string(*value)};
      fs::path candidate = absolute && path.is_absolute() ? path : folder / path;
      if (path_exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> from_folder_names(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    // symlink_status does not follow links, so a link to a directory is skipped, as is an entry
    // whose kind cannot be read.
    if (it->symlink_status(kind_ec).type() != fs::file_type::directory || kind_ec) continue;
    // This is a case-sensitive substring match, so "x.default-release" qualifies. Which match
    // comes first depends on the directory's iteration order.
    if (it->path().filename().string().find("default") != std::string::npos) return it->path();
  }
  return std::nullopt;
}

Result<std::string> read_ini(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(std::string("Could not read profiles.ini: ") + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = std::move(text).str();
  if (!utf8::is_valid(s))
    return err("Could not read profiles.ini: stream did not contain valid UTF-8");
  return s;
}

}  // namespace

std::vector<fs::path> thunderbird_folders(const fs::path& home) {
  return {home / ".thunderbird", home / "snap" / "thunderbird" / "common" / ".thunderbird",
          home / ".var" / "app" / "org.mozilla.Thunderbird" / ".thunderbird"};
}

Result<std::string> detect_thunderbird_profile(const std::optional<fs::path>& home) {
  if (!home) return err("Could not find home directory");
  bool any_folder = false, any_ini = false;
  for (const fs::path& folder : thunderbird_folders(*home)) {
    if (!path_exists(folder)) continue;
    any_folder = true;
    const fs::path ini_path = folder / "profiles.ini";
    if (!path_exists(ini_path)) continue;
    any_ini = true;
    auto ini = read_ini(ini_path);
    // An unreadable or non-UTF-8 profiles.ini ends detection at once; later Thunderbird folders
    // are not tried.
    if (!ini) return std::move(ini).take_error();
    std::optional<fs::path> profile = from_default_lines(folder, *ini);
    if (!profile) profile = from_default_section(folder, *ini);
    if (!profile) profile = from_folder_names(folder);
    if (profile) return (*profile / "Mail" / "Local Folders").string();
  }
  // The errors are ordered: a missing folder is reported before a missing ini, and a missing ini
  // before an undetected profile.
  if (!any_folder) return err("Thunderbird folder not found. Is Thunderbird installed?");
  if (!any_ini) return err("Thunderbird profiles.ini not found.");
  return err("Could not detect an active Thunderbird profile path.");
}

std::optional<fs::path> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, so 16384 bytes is used instead.
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with `found` null when the uid has no entry, so both cases are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || !*found->pw_dir)
    return std::nullopt;
  return fs::path(found->pw_dir);
}

}  // namespace qo
