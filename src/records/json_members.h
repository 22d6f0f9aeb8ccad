// Lenient reading of parsed JSON from outside (a provider's reply, a page's options), where a
// member of another kind counts as absent.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace qo {

// The text of member `key` of `obj`; `fallback` when `obj` is not an object, has no such member,
// or holds anything but a string there.
std::string text_member(const nlohmann::json& obj, const char* key, std::string fallback = {});

}  // namespace qo
