/*
 * Decides what a window does with an address, based on whether it is one of ours and on its
 * scheme.
 */
#include "app_shell/page_navigation.h"

#include "records/ascii.h"

namespace qo {

std::string address_scheme(std::string_view address) {
  std::string scheme;
  for (char c : address) {
    if (c == ':') return scheme;
    const bool letter = ascii::is_alpha(c);
    const bool other = ascii::is_digit(c) || c == '+' || c == '-' || c == '.';
    if (!letter && !(other && !scheme.empty())) return {};
    scheme.push_back(ascii::lower(c));
  }
  return {};
}

Navigation navigation_for(std::string_view address, bool new_window, bool followed) {
  // The prefix is compared with case.
  const bool own = address.substr(0, kOwnPagePrefix.size()) == kOwnPagePrefix ||
                   address == "about:blank" || address == "about:srcdoc";
  if (own) return new_window ? Navigation::Refuse : Navigation::Load;
  const std::string scheme = address_scheme(address);
  const bool outside = scheme == "http" || scheme == "https" || scheme == "mailto";
  return outside && followed ? Navigation::HandOver : Navigation::Refuse;
}

}  // namespace qo
