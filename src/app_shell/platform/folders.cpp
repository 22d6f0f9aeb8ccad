/*
 * Resolves the user's folders from environment variables, with fallbacks under $HOME. A value that
 * is not an absolute path counts as absent. home_dir anchors every fallback, config_home also
 * locates user-dirs.dirs, and app_data_dir feeds log_dir and resolve_data_dir.
 */
#include "app_shell/platform/folders.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "app_shell/app_config.h"
#include "records/state_file.h"

namespace qo {
namespace {

// Unset, empty and relative values are all absent. For example XDG_CONFIG_HOME=".cfg" falls back
// to $HOME/.config.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// The fallback is relative to $HOME, so without an absolute $HOME the result is none.
std::optional<std::filesystem::path> xdg_base(const char* var, const char* fallback) {
  if (auto p = absolute_env(var)) return p;
  if (auto h = home_dir()) return *h / fallback;
  return std::nullopt;
}

// Reads one entry of user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::optional<std::filesystem::path> user_dir(const char* key) {
  // An environment variable of the same name overrides the file.
  if (auto p = absolute_env(key)) return p;
  auto cfg = config_home();
  auto h = home_dir();
  if (!cfg || !h) return std::nullopt;
  std::ifstream in(*cfg / "user-dirs.dirs");
  std::string line;
  const std::string prefix = std::string(key) + "=";
  while (std::getline(in, line)) {
    // Only lines starting exactly with "KEY=" match. With HOME=/home/u,
    // XDG_DOWNLOAD_DIR="$HOME/Downloads" gives "/home/u/Downloads". A value still relative after
    // this, like "Downloads", is skipped and the search goes on.
    if (line.rfind(prefix, 0) != 0) continue;
    std::string value = line.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) value = h->string() + value.substr(5);
    std::filesystem::path p(value);
    if (p.is_absolute()) return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() { return absolute_env("HOME"); }

std::optional<std::filesystem::path> config_home() {
  return xdg_base("XDG_CONFIG_HOME", ".config");
}
std::optional<std::filesystem::path> data_home() {
  return xdg_base("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> app_data_dir() {
  auto d = data_home();
  if (!d) return std::nullopt;
  return *d / config::kIdentifier;
}

std::optional<std::filesystem::path> log_dir() {
  auto d = app_data_dir();
  if (!d) return std::nullopt;
  return *d / "logs";
}

std::optional<std::filesystem::path> downloads_dir() {
  if (auto p = user_dir("XDG_DOWNLOAD_DIR")) return p;
  if (auto h = home_dir()) return *h / "Downloads";
  return std::nullopt;
}

std::optional<std::filesystem::path> desktop_dir() {
  if (auto p = user_dir("XDG_DESKTOP_DIR")) return p;
  if (auto h = home_dir()) return *h / "Desktop";
  return std::nullopt;
}

// Hands the optional app folder to the overload that supplies the fallbacks.
std::filesystem::path resolve_data_dir() { return resolve_data_dir(app_data_dir()); }

}  // namespace qo
