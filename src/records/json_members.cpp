/*
 * Reads one string member of parsed JSON, returning the caller's fallback for any other shape.
 */
#include "records/json_members.h"

namespace qo {

std::string text_member(const nlohmann::json& obj, const char* key, std::string fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

}  // namespace qo
