/*
 * Builds the names the converter writes under: a folder path split into sanitised parts, and a
 * message's base name made of its subject, sender and date in the order of a naming convention.
 * The sender is capped at 64 bytes, and the subject gets what the other parts leave of
 * kMaxNameBytes less kNameReserve, each cut done on repaired UTF-8.
 */
#include "path_naming.h"

#include "mime/mime_message.h"
#include "records/utf8.h"

namespace qo::converter {
namespace {

// `text` as valid UTF-8, cut to at most `max_bytes`.
std::string fitted(std::string_view text, size_t max_bytes) {
  // Repairing before cutting means the cut works on valid UTF-8.
  std::string out = utf8::repaired(text);
  cut_to(out, max_bytes);
  return out;
}

}  // namespace

std::vector<std::string> folder_parts(std::string_view folder) {
  std::vector<std::string> parts;
  size_t start = 0;
  // `<=` lets a final empty part be seen and dropped: "a//b/" gives {"a", "b"}.
  while (start <= folder.size()) {
    size_t slash = folder.find('/', start);
    if (slash == std::string_view::npos) slash = folder.size();
    if (slash > start) parts.push_back(sanitize_part(folder.substr(start, slash - start)));
    start = slash + 1;
  }
  // Input such as "" or "/" still yields one folder.
  if (parts.empty()) parts.push_back("_");
  return parts;
}

std::optional<NamingConvention> naming_convention_from(std::string_view id) {
  if (id == "Original") return NamingConvention::Original;
  if (id == "Subject_Date") return NamingConvention::SubjectDate;
  if (id == "From_Subject_Date") return NamingConvention::FromSubjectDate;
  if (id == "Date_Subject") return NamingConvention::DateSubject;
  return std::nullopt;
}

std::string message_base_name(NamingConvention convention, const NameFacts& facts) {
  constexpr size_t kLimit = kMaxNameBytes - kNameReserve;
  std::string date = facts.date.empty() ? "No Date" : facts.date;
  // The sender is capped first, so a long sender cannot take the whole budget.
  std::string from = fitted(facts.from.empty() ? "Unknown Sender" : facts.from, 64);
  std::string subject = facts.subject.empty() ? "No Subject" : facts.subject;
  // The subject takes what the other parts leave, so a long subject never cuts the date away.
  switch (convention) {
    case NamingConvention::Original:
      return sanitize_part(subject);
    case NamingConvention::SubjectDate:
      // The date is not cut: a 10-byte date and the "_" leave kLimit - 11 bytes for the subject.
      return sanitize_part(fitted(subject, kLimit - date.size() - 1) + "_" + date);
    case NamingConvention::FromSubjectDate:
      return sanitize_part(from + "_" + fitted(subject, kLimit - from.size() - date.size() - 2) +
                           "_" + date);
    case NamingConvention::DateSubject:
      return sanitize_part(date + "_" + fitted(subject, kLimit - date.size() - 1));
  }
  // Reached only for a convention value outside the four named ones.
  return sanitize_part(subject);
}

}  // namespace qo::converter
