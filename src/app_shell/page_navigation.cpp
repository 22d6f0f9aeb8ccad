#include "app_shell/page_navigation.h"

namespace qo {

std::string address_scheme(std::string_view address) {
  std::string scheme;
  for (char c : address) {
    if (c == ':') return scheme;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(other && !scheme.empty())) return {};
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return {};
}

Navigation navigation_for(std::string_view address, bool new_window, bool followed) {
  const bool own = address.substr(0, kOwnPagePrefix.size()) == kOwnPagePrefix ||
                   address == "about:blank" || address == "about:srcdoc";
  if (own) return new_window ? Navigation::Refuse : Navigation::Load;
  const std::string scheme = address_scheme(address);
  const bool outside = scheme == "http" || scheme == "https" || scheme == "mailto";
  return outside && followed ? Navigation::HandOver : Navigation::Refuse;
}

}  // namespace qo
