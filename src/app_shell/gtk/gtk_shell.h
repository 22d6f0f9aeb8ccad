// The window shell on GTK 3 + WebKitGTK: the windows `main` and `splash`, the pages served from
// the program, the page bridge, the tray, and the AppHandle of the running application.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_shell/app_config.h"
#include "app_shell/dispatcher.h"
#include "app_shell/gtk/desktop_notifier.h"
#include "app_shell/gtk/main_window_geometry.h"
#include "app_shell/page_bridge.h"
#include "core/app_handle.h"
#include "core/command.h"

namespace qo {

// Runs `fn` on the event-loop thread after what is already queued there (first in, first out).
void post_to_main(std::function<void()> fn);

class GtkShell : public AppHandle, public BridgeDesktop {
 public:
  explicit GtkShell(std::vector<std::string> process_args);
  // The same with a command table of the caller's (tests).
  GtkShell(std::vector<std::string> process_args, std::vector<CommandSpec> commands);
  ~GtkShell() override;

  // Creates both windows (main hidden, splash shown), the web context and the bridge.
  void create_windows();
  // The set-up hook: start-at-login entry, window check, start-up task.
  void setup_app();
  // Writes the tray icon's file (app data folder/icons); none when it cannot be written.
  std::optional<std::filesystem::path> write_tray_icon();
  // Builds the tray showing that icon; false when it cannot be created.
  bool create_tray(const std::filesystem::path& icon_file);
  int exit_code() const { return exit_code_; }
  bool has_window(const std::string& label) const { return windows_.count(label) != 0; }
  // The web view of a window (null when there is no such window).
  WebKitWebView* web_view(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.view;
  }

  // AppHandle
  Status emit(const std::string& event, const std::string& payload_json) override;
  // Shown off the event loop (DesktopNotifier).
  Status notify(const std::string& title, const std::string& body) override;
  Status open_url(const std::string& url) override;
  // A dialog over `main` whose text can be selected and copied.
  void show_message(const std::string& title, const std::string& text) override;
  std::optional<std::filesystem::path> app_data_dir() const override;
  std::optional<std::filesystem::path> log_dir() const override;
  std::optional<std::filesystem::path> downloads_dir() const override;
  std::optional<std::filesystem::path> desktop_dir() const override;
  Status show_window(const std::string& label, bool focus) override;
  Status hide_window(const std::string& label) override;
  Status close_window(const std::string& label) override;
  void exit(int code) override;

  // BridgeDesktop
  void message_dialog(const std::string& window, const nlohmann::json& opts, Done done) override;
  void open_dialog(const std::string& window, const nlohmann::json& opts, Done done) override;
  void save_dialog(const std::string& window, const nlohmann::json& opts, Done done) override;
  Status window_op(const std::string& window, const std::string& op) override;
  std::vector<std::string> current_deep_links() override;

  // The tray handlers.
  void on_tray_menu_event(const std::string& id);
  void on_tray_icon_event();

  // Called for every page message (event-loop thread).
  void on_page_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
  // Called when the page of a window goes away (a new load starts, or its web process ended): the
  // commands it still waits for are cancelled (PageBridge::cancel_window).
  void on_page_gone(const std::string& label);
  // Called for every navigation and new-window request of a window (event-loop thread): only our
  // own pages load (page_navigation.h); a followed web or mail link goes to open_url().
  bool on_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

 private:
  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string label;
  };
  // A window showing `page`; with `related`, its view shares that view's web process.
  GtkWidget* make_window(const std::string& label, const std::string& page,
                         WebKitWebView* related = nullptr);
  // The start-up task; it ends early when `stop` is set (the application closes).
  void run_startup_task(bool at_login, ControlByte& stop);
  // The start-at-login entry and the link handler (desktop_entries.h); failures are ignored.
  void write_desktop_entries();
  GtkWindow* gtk_window(const std::string& label) const;

  std::vector<std::string> args_;
  AppContext ctx_;
  DesktopNotifier notifier_{ctx_.tasks, config::kTitle};
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<PageBridge> bridge_;
  std::string token_;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, Window> windows_;
  void* tray_ = nullptr;
  bool tray_ok_ = false;
  int exit_code_ = 0;
  MainWindowGeometry main_geometry_;
};

}  // namespace qo
