// AppHandle: everything below the window shell reaches the desktop only through this interface.
// The GTK shell implements it for the real application; tools and tests implement it headless.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "records/result.h"

namespace qo {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Emits a named event with a compact JSON payload to every window (every page).
  virtual Status emit(const std::string& event, const std::string& payload_json) = 0;

  // A desktop notification.
  virtual Status notify(const std::string& title, const std::string& body) = 0;

  // Shows a message the user reads and dismisses (a dialog where there is a display); by default
  // a desktop notification.
  virtual void show_message(const std::string& title, const std::string& text) {
    (void)notify(title, text);
  }

  // Opens an address (or a folder) with the user's default handler.
  virtual Status open_url(const std::string& url) = 0;

  // The application data directory ($XDG_DATA_HOME/com.quorvane.ostrevan); none when unknown.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
  // The log directory (app data directory + "logs"); none when unknown.
  virtual std::optional<std::filesystem::path> log_dir() const = 0;
  // The user's Downloads and Desktop folders; none when unknown.
  virtual std::optional<std::filesystem::path> downloads_dir() const = 0;
  virtual std::optional<std::filesystem::path> desktop_dir() const = 0;

  // Window operations by label ("main", "splash"); posted to the shell's event loop.
  virtual Status show_window(const std::string& label, bool focus) = 0;
  virtual Status hide_window(const std::string& label) = 0;
  virtual Status close_window(const std::string& label) = 0;

  // Ends the process with the given code (after the current reply has been sent).
  virtual void exit(int code) = 0;
};

// The folder of the state files: the application data directory `app` names; without an app (or
// a directory), the current directory, else the empty path.
std::filesystem::path resolve_data_dir(const AppHandle* app);

}  // namespace qo
