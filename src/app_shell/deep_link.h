// What the running instance does with a second launch's argument list.
#pragma once

#include <string>
#include <vector>

#include "core/app_handle.h"

namespace qo {

// Whether `args` carries a link of the program's own scheme ("quorvane-ostrevan:...").
bool has_own_scheme_link(const std::vector<std::string>& args);

// Emits "deep-link://fallback" with the argument list (program path first) as a JSON array of
// texts (a failure to emit is ignored). A launch without a link of the program's scheme is the
// user starting the program again: `main` is also shown and focused, as no tray may be visible.
void forward_deep_link(AppHandle& app, const std::vector<std::string>& args);

// Whether the process arguments hold exactly "--autostart" (whole argument, case-sensitive).
bool started_at_login(const std::vector<std::string>& args);

}  // namespace qo
