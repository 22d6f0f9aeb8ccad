/*
 * Inspects a launch's argument list, skipping index 0, the program path: it looks for a link of
 * the program's own scheme or the autostart flag, and relays the whole list to the pages as one
 * event.
 */
#include "app_shell/deep_link.h"

#include <nlohmann/json.hpp>

#include "app_shell/app_config.h"

namespace qo {

bool has_own_scheme_link(const std::vector<std::string>& args) {
  const std::string prefix = std::string(config::kUrlScheme) + ":";
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind(prefix, 0) == 0) return true;
  }
  return false;
}

void forward_deep_link(AppHandle& app, const std::vector<std::string>& args) {
  // The dump's replace mode turns bytes that are not UTF-8 into U+FFFD instead of throwing.
  nlohmann::json list = args;
  (void)app.emit(config::kDeepLinkEvent,
                 list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!has_own_scheme_link(args)) (void)app.show_window("main", true);
}

bool started_at_login(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == config::kAutostartArg) return true;
  }
  return false;
}

}  // namespace qo
