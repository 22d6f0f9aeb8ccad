// An AppHandle without a display, for the tools and tests that drive the real dispatcher.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/app_handle.h"
#include "core/task_runner.h"

namespace qo {

class HeadlessApp : public AppHandle {
 public:
  using OnEvent = std::function<void(const std::string& event, const std::string& payload)>;
  explicit HeadlessApp(OnEvent on_event = {}) : on_event_(std::move(on_event)) {}

  // Hands the event to `on_event`, its name and payload made valid UTF-8 (utf8::repaired).
  Status emit(const std::string& event, const std::string& payload_json) override;
  // Printed on standard output; there is no notification service without a desktop.
  Status notify(const std::string& title, const std::string& body) override;
  // Printed on standard output and kept (messages()).
  void show_message(const std::string& title, const std::string& text) override;
  // Hands the address to xdg-open (reaped by a task of this handle's own, stopped with it).
  Status open_url(const std::string& url) override;
  std::optional<std::filesystem::path> app_data_dir() const override;
  std::optional<std::filesystem::path> log_dir() const override;
  std::optional<std::filesystem::path> downloads_dir() const override;
  std::optional<std::filesystem::path> desktop_dir() const override;
  // Windows exist only as names: "main" and "splash", visible or not.
  Status show_window(const std::string& label, bool focus) override;
  Status hide_window(const std::string& label) override;
  Status close_window(const std::string& label) override;
  // Records the request; the owner decides when to end.
  void exit(int code) override;

  bool exit_requested() const;
  int exit_code() const;
  bool window_visible(const std::string& label) const;
  // Every show_message() so far, as "title: text".
  std::vector<std::string> messages() const;

 private:
  OnEvent on_event_;
  mutable std::mutex mu_;
  std::set<std::string> visible_{"splash"};
  std::vector<std::string> messages_;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  TaskRunner tasks_;  // last: stopped and joined first
};

}  // namespace qo
