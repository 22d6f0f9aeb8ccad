/*
 * Writes the XDG desktop entries that start the program at login and make it the handler of its
 * URL scheme. Exec values come from desktop_exec_quote, and every file goes through
 * write_file_atomic. Existing user files are read before writing. An autostart entry the user
 * switched off is kept, and mimeapps.list is changed only when it names no handler for the scheme
 * yet.
 */
#include "app_shell/platform/desktop_entries.h"

#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "app_shell/app_config.h"
#include "records/ascii.h"
#include "records/state_file.h"

namespace qo {

namespace {

// Any of these characters forces an Exec argument into double quotes.
constexpr std::string_view kExecReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string trimmed(std::string_view s) { return std::string(ascii::trim(s, " \t\r")); }

}  // namespace

std::string desktop_exec_quote(const std::string& arg) {
  std::string quoted;
  // "/opt/app/run" stays bare. "/home/a b/run" becomes "\"/home/a b/run\"". An empty argument
  // becomes a pair of quotes, so it still counts as one argument.
  if (!arg.empty() && arg.find_first_of(kExecReserved) == std::string::npos) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  // The Exec value is itself a string value: backslashes are escaped once more, and a literal
  // percent sign is written as %%.
  std::string out;
  // Second pass over the already quoted text. Example: "50%$" is quoted to "50%\$" and then
  // becomes "50%%\\$".
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

std::string autostart_entry_text(const std::filesystem::path& exe) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += std::string("Name=") + config::kProductName + "\n";
  // The autostart argument follows the quoted path unquoted, separated by one blank.
  text += "Exec=" + desktop_exec_quote(exe.string()) + " " + config::kAutostartArg + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Status write_file_atomic(const std::filesystem::path& path, const std::string& text) {
  // Missing folders are made private to the user.
  (void)make_private_dirs(path.parent_path());
  if (Status st = write_state_file(path, text); !st)
    return err("cannot write " + path.string() + ": " + st.error());
  return {};
}

// Lines are read one by one, and any line starting with '[' switches the current group. Only keys
// inside [Desktop Entry] count. Key and value are trimmed of blanks, tabs and CR, so "Hidden =
// true" matches. The values compare exactly, so "Hidden=True" does not.
bool desktop_entry_disabled(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    const std::string l = trimmed(line);
    if (!l.empty() && l.front() == '[') {
      in_entry = l == "[Desktop Entry]";
      continue;
    }
    const auto eq = l.find('=');
    if (!in_entry || eq == std::string::npos) continue;
    const std::string key = trimmed(std::string_view(l).substr(0, eq));
    const std::string value = trimmed(std::string_view(l).substr(eq + 1));
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false"))
      return true;
  }
  return false;
}

Status write_autostart_entry(const std::filesystem::path& config_home,
                             const std::filesystem::path& exe) {
  const auto entry = config_home / "autostart" / (std::string(config::kProductName) + ".desktop");
  // A missing or unreadable entry counts as not disabled and is written afresh.
  std::ifstream in(entry, std::ios::binary);
  if (in) {
    std::ostringstream old;
    old << in.rdbuf();
    if (desktop_entry_disabled(old.str())) return {};
  }
  return write_file_atomic(entry, autostart_entry_text(exe));
}

Status register_url_scheme(const std::filesystem::path& data_home,
                           const std::filesystem::path& config_home,
                           const std::filesystem::path& exe) {
  const std::string desktop_name = std::string(config::kUrlScheme) + ".desktop";
  const std::string mime = std::string("x-scheme-handler/") + config::kUrlScheme;
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += std::string("Name=") + config::kTitle + "\n";
  // %u is where the launcher inserts the URL being opened.
  text += "Exec=" + desktop_exec_quote(exe.string()) + " %u\n";
  text += "Terminal=false\n";
  text += "NoDisplay=true\n";
  text += "MimeType=" + mime + ";\n";
  // The handler file is written first. If that fails, mimeapps.list is left untouched.
  if (auto st = write_file_atomic(data_home / "applications" / desktop_name, text); !st) return st;

  // Default handler: added to [Default Applications] unless one is already chosen.
  std::filesystem::path list = config_home / "mimeapps.list";
  std::ifstream in(list);
  std::vector<std::string> lines;
  std::string line;
  // A line for this scheme anywhere in the file, in any group, leaves the file as it is. A missing
  // file reads as empty.
  while (std::getline(in, line)) {
    if (line.rfind(mime + "=", 0) == 0) return {};
    lines.push_back(line);
  }
  std::string entry = mime + "=" + desktop_name;
  bool placed = false;
  std::ostringstream out;
  for (const auto& l : lines) {
    out << l << "\n";
    // The entry goes right after the first [Default Applications] header. Without such a header, a
    // new group is appended at the end. Every line is written back with "\n".
    if (!placed && l == "[Default Applications]") {
      out << entry << "\n";
      placed = true;
    }
  }
  if (!placed) out << "[Default Applications]\n" << entry << "\n";
  return write_file_atomic(list, out.str());
}

}  // namespace qo
