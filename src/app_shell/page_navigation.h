// Where a window of the program may go: it shows only the program's own pages. An outside web or
// mail address the user follows is handed to the desktop (the browser, the mail program) instead.
#pragma once

#include <string>
#include <string_view>

namespace qo {

// The origin the embedded pages are served from; every page of ours begins with it.
inline constexpr std::string_view kOwnPagePrefix = "qo-app://localhost/";
inline constexpr const char* kOwnPageScheme = "qo-app";

enum class Navigation {
  Load,      // the window shows it
  Refuse,    // nothing happens
  HandOver,  // the window stays as it is; the address goes to the desktop's opener
};

// What a window does with a request to show `address`:
// - our own pages (kOwnPagePrefix) and the empty documents a frame starts with ("about:blank",
//   "about:srcdoc") load, except into a new window: the program opens none;
// - an "http:", "https:" or "mailto:" address (scheme in any case) is handed over when the user
//   followed it (`followed`: a link, or a new window, which WebKit grants only to a user's action);
// - everything else is refused (scripts, redirects, other schemes).
Navigation navigation_for(std::string_view address, bool new_window, bool followed);

// The scheme of `address` in lower case ("" when it has none): what a log line may name of an
// address, whose query can carry codes.
std::string address_scheme(std::string_view address);

}  // namespace qo
