// The two scripts the window shell injects into the top frame of its own pages.
#pragma once

#include <string>

namespace qo {

// Runs in the isolated world "bridge": relays calls that carry the session value from the top
// window to the native handler, posts the answers and events back, and starts a window drag on a
// press inside an element marked data-drag-region.
std::string isolated_bridge_script(const std::string& token);

// Runs in the page's own world (top frame only): defines window.__qo {invoke, listen, service}.
std::string page_bridge_script(const std::string& token);

}  // namespace qo
