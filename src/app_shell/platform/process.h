// Starting a helper program without waiting for it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "records/result.h"

namespace qo {

// Starts argv[0] (looked up in PATH) with the given arguments, no shell involved. Returns once the
// program has started; it is reaped in the background. The error text says why it did not start.
Status spawn_detached(const std::vector<std::string>& argv);
// The same; `on_exit` is then called once, on the reaping thread, with the program's exit code
// (-1 when a signal ended it).
Status spawn_detached(const std::vector<std::string>& argv, std::function<void(int)> on_exit);

// Whether a page may have `url` opened: it begins with "mailto:", "tel:", "http://" or "https://".
bool url_allowed_for_pages(const std::string& url);

}  // namespace qo
