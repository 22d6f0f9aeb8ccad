/*
 * Scans a raw header block line by line for the Message-ID field, joining folded continuation
 * lines, and builds the run's duplicate key from that id or else from folder and UID.
 */
#include "source_reading/duplicate_key.h"

#include <fmt/format.h>

#include "records/ascii.h"

namespace qo {
namespace {

std::string_view trim(std::string_view s) { return ascii::trim(s, " \t\r\n"); }

}  // namespace

std::optional<std::string> find_message_id(std::string_view header) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t eol = header.find('\n', pos);
    size_t end = eol == std::string_view::npos ? header.size() : eol;
    std::string_view line = header.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // end of the header block
    size_t next = eol == std::string_view::npos ? header.size() : eol + 1;
    size_t colon = line.find(':');
    // A line starting with white space continues an earlier field, so it cannot name Message-ID;
    // the name is compared after trimming, so "Message-ID :" also matches.
    if (line[0] != ' ' && line[0] != '\t' && colon != std::string_view::npos &&
        ascii::iequals(trim(line.substr(0, colon)), "message-id")) {
      std::string value(line.substr(colon + 1));
      // Continuation lines (folded header) belong to this field.
      while (next < header.size() && (header[next] == ' ' || header[next] == '\t')) {
        size_t e2 = header.find('\n', next);
        size_t stop = e2 == std::string_view::npos ? header.size() : e2;
        std::string_view cont = header.substr(next, stop - next);
        if (!cont.empty() && cont.back() == '\r') cont.remove_suffix(1);
        // Only the CR is stripped: the continuation's leading white space is kept inside the
        // value, and the later trim removes only the white space around the whole value.
        value += cont;
        next = e2 == std::string_view::npos ? header.size() : e2 + 1;
      }
      std::string_view v = trim(value);
      if (v.empty()) return std::nullopt;
      return std::string(v);
    }
    pos = next;
  }
  return std::nullopt;
}

std::string duplicate_key(const std::optional<std::string>& message_id, std::string_view folder,
                          uint32_t uid) {
  // Example: id "<a@b>" gives "m:<a@b>"; with no id, folder INBOX and UID 4711 give
  // "u:INBOX_4711".
  if (message_id) return "m:" + *message_id;
  return fmt::format("u:{}_{}", folder, uid);
}

}  // namespace qo
