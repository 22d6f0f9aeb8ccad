/*
 * Reads the BODYSTRUCTURE into a part tree and searches it recursively for "mixed" or
 * "attachment", falling back to a substring search of the raw text when it does not read.
 */
#include "source_reading/has_attachments.h"

#include <algorithm>

#include "imap_service/imap_responses.h"
#include "records/ascii.h"

namespace qo {
namespace {

bool says_attachment(std::string_view text) {
  const std::string l = ascii::lower(text);
  // A substring test, so values such as "attachments" or "x-mixed-replace" also match.
  return l.find("mixed") != std::string::npos || l.find("attachment") != std::string::npos;
}

bool any_says_attachment(const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return says_attachment(w); });
}

bool part_has_attachments(const ImapBodyPart& part) {
  return says_attachment(part.type) || says_attachment(part.subtype) ||
         any_says_attachment(part.params) || any_says_attachment(part.disposition) ||
         std::any_of(part.parts.begin(), part.parts.end(), part_has_attachments);
}

}  // namespace

bool has_attachments(std::string_view raw_body_structure) {
  auto structure = imap::read_bodystructure(raw_body_structure);
  if (!structure) return says_attachment(raw_body_structure);
  return part_has_attachments(*structure);
}

}  // namespace qo
