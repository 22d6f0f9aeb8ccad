// The page bridge: every message a page sends (a command call or a shell service), checked against
// the session value that only the top frame of our own pages receives.
//
// A message is a JSON object {"token": ..., "kind": "invoke" | "service", "name": ..., "args": {}}.
// An invoke may carry "call": a text the page names it by; {"token": ..., "kind": "cancel",
// "call": ...} then cancels that call of the same window (its CommandCall::cancel becomes Stopped;
// the command still answers, and a blocked one answers at once) and answers null, also when no
// such call is in flight.
// The shell services are the whole list of what a page may use besides the commands:
//   dialog.message {title?, message, kind?, buttons?}   -> true/false
//   dialog.open {title?, directory?, multiple?, filters?, defaultPath?} -> null | path | [paths]
//   dialog.save {title?, filters?, defaultPath?}         -> null | path
//   fs.readTextFile {path} / fs.readFile {path}          -> UTF-8 text (else an error) / Base64
//                                                        (dialog paths only)
//   fs.writeTextFile {path, contents} / fs.writeFile {path, data (Base64)} -> null (dialog paths
//   only) path.desktopDir {} -> text (an existing folder);  path.homeDir {} -> text;  path.join
//   {parts: [texts]} -> text opener.openUrl {url} -> null (mailto:, tel:, http://, https:// only)
//   window.minimize / window.toggleMaximize / window.startDragging / window.close {} -> null
//   deepLink.getCurrent {} -> null | [links] log {level, message} -> null (standard output only)
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_shell/dispatcher.h"
#include "core/app_handle.h"
#include "records/result.h"

namespace qo {

// The desktop half of the services: dialogs and window operations (GTK, or a test's hooks).
class BridgeDesktop {
 public:
  using Done = std::function<void(Result<nlohmann::json>)>;
  virtual ~BridgeDesktop() = default;
  virtual void message_dialog(const std::string& window, const nlohmann::json& opts, Done done) = 0;
  virtual void open_dialog(const std::string& window, const nlohmann::json& opts, Done done) = 0;
  virtual void save_dialog(const std::string& window, const nlohmann::json& opts, Done done) = 0;
  // "minimize", "toggleMaximize", "startDragging", "close".
  virtual Status window_op(const std::string& window, const std::string& op) = 0;
  // The links of the program's scheme the process was started with (none: empty).
  virtual std::vector<std::string> current_deep_links() = 0;
};

// A fresh random session value (64 hex digits).
std::string new_session_token();

inline constexpr const char* kBridgeRefused = "bridge: message refused";
// What a page's call rejects with when its answer cannot be handed to the page (the window also
// writes a log line naming the call).
inline constexpr const char* kReplyUndeliverable = "bridge: the reply could not be delivered";

class PageBridge {
 public:
  PageBridge(Dispatcher& dispatcher, AppHandle& app, BridgeDesktop& desktop, std::string token);

  const std::string& token() const { return token_; }

  // Answers one message exactly once: a message without the session value is refused
  // (kBridgeRefused) and does nothing. Answers are valid UTF-8 (with_valid_utf8()).
  void handle(const std::string& window, const nlohmann::json& message, ReplyFn reply);

  // The page of `window` went away (reloaded, navigated, closed): every call it has in flight is
  // cancelled as above.
  void cancel_window(const std::string& window);

  // Whether `path` was returned by a dialog in this session.
  bool granted(const std::string& path) const;

 private:
  // The command calls that have not answered yet. Shared with the answers, which may come from a
  // command's thread after the bridge is gone.
  struct InFlight {
    std::string window, call;
    std::shared_ptr<ControlByte> cancel;
  };
  struct Calls {
    std::mutex mu;
    std::list<InFlight> list;
  };
  void invoke(const std::string& window, const nlohmann::json& message, ReplyFn reply);
  // Cancels the calls in flight that `match` picks.
  template <class Match>
  void cancel_where(Match match);

  void service(const std::string& window, const std::string& name, const nlohmann::json& args,
               ReplyFn reply);
  void grant_from(const nlohmann::json& dialog_result);

  Dispatcher& dispatcher_;
  AppHandle& app_;
  BridgeDesktop& desktop_;
  std::string token_;
  mutable std::mutex mu_;
  std::set<std::string> granted_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

}  // namespace qo
