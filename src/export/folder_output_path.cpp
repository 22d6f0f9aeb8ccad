#include "export/folder_output_path.h"

#include "records/mutf7.h"
#include "records/path_part.h"
#include "source_reading/sync_history.h"

namespace qo {
namespace {

constexpr size_t kDigestDigits = 8;
// " ~" and the digits.
constexpr size_t kTagBytes = 2 + kDigestDigits;

// The text a level of a name in the server's form stands for: decoded when it is the canonical
// modified UTF-7 of that text (so different levels never decode alike), else the level itself.
std::string level_text(std::string_view level) {
  std::optional<std::string> decoded = mutf7::decode(level);
  if (decoded && mutf7::encode(*decoded) == level) return std::move(*decoded);
  return std::string(level);
}

}  // namespace

std::string distinct_part(std::string_view text) {
  std::string part = sanitize_part(text);
  if (part == text) return part;
  part = sanitize_part(text, kMaxNameBytes - kNameReserve - kTagBytes);
  return part + " ~" + short_digest(text).substr(0, kDigestDigits);
}

std::string folder_output_path(std::string_view name, const std::optional<std::string>& delimiter) {
  const bool split = delimiter && !delimiter->empty();
  std::string path;
  for (;;) {
    size_t at = split ? name.find(*delimiter) : std::string_view::npos;
    if (!path.empty()) path += '/';
    path += distinct_part(level_text(name.substr(0, at)));
    if (at == std::string_view::npos) break;
    name.remove_prefix(at + delimiter->size());
  }
  return path;
}

}  // namespace qo
