/*
 * Stands in for the desktop in a process without a display. Events go to an optional callback,
 * notifications and messages go to standard output, and window visibility and the exit request go
 * into fields that a test reads back. One mutex guards those fields for every reader and writer.
 */
#include "app_shell/headless_app.h"

#include <cstdio>

#include "app_shell/platform/folders.h"
#include "app_shell/platform/process.h"
#include "records/utf8.h"

namespace qo {

Status HeadlessApp::emit(const std::string& event, const std::string& payload_json) {
  // Without a callback the event is dropped, and the call still succeeds.
  if (on_event_) on_event_(utf8::repaired(event), utf8::repaired(payload_json));
  return {};
}

Status HeadlessApp::notify(const std::string& title, const std::string& body) {
  std::printf("NOTIFY %s: %s\n", title.c_str(), body.c_str());
  // Flushed per line so that a process reading the output sees each line as it happens.
  std::fflush(stdout);
  return {};
}

void HeadlessApp::show_message(const std::string& title, const std::string& text) {
  std::printf("MESSAGE %s: %s\n", title.c_str(), text.c_str());
  std::fflush(stdout);
  // The printing happens before the lock is taken; only the kept list needs it.
  std::lock_guard lock(mu_);
  messages_.push_back(title + ": " + text);
}

std::vector<std::string> HeadlessApp::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

Status HeadlessApp::open_url(const std::string& url) {
  return spawn_detached(tasks_, {"xdg-open", url});
}

std::optional<std::filesystem::path> HeadlessApp::app_data_dir() const {
  return qo::app_data_dir();
}
std::optional<std::filesystem::path> HeadlessApp::log_dir() const { return qo::log_dir(); }
std::optional<std::filesystem::path> HeadlessApp::downloads_dir() const {
  return qo::downloads_dir();
}
std::optional<std::filesystem::path> HeadlessApp::desktop_dir() const { return qo::desktop_dir(); }

Status HeadlessApp::show_window(const std::string& label, bool) {
  std::lock_guard lock(mu_);
  // Any other label is an error. Showing a visible window again changes nothing, and `focus` is
  // ignored.
  if (label != "main" && label != "splash") return err("no window " + label);
  visible_.insert(label);
  return {};
}

Status HeadlessApp::hide_window(const std::string& label) {
  std::lock_guard lock(mu_);
  if (label != "main" && label != "splash") return err("no window " + label);
  visible_.erase(label);
  return {};
}

// Closing only hides: the label can be shown again.
Status HeadlessApp::close_window(const std::string& label) { return hide_window(label); }

void HeadlessApp::exit(int code) {
  std::lock_guard lock(mu_);
  // A later call replaces the code.
  exit_requested_ = true;
  exit_code_ = code;
}

bool HeadlessApp::exit_requested() const {
  std::lock_guard lock(mu_);
  return exit_requested_;
}
int HeadlessApp::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}
bool HeadlessApp::window_visible(const std::string& label) const {
  std::lock_guard lock(mu_);
  return visible_.count(label) != 0;
}

}  // namespace qo
