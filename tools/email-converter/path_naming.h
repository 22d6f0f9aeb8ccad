// Names of what the converter writes: one path part from any text (a folder name, a subject), the
// parts of a folder path, and a message's file name by the naming convention.
//
// A sanitised part, always:
// - is valid UTF-8 (an invalid sequence becomes U+FFFD) and not empty ("_" stands for nothing);
// - holds no "/", "\", NUL or other control character (0x00-0x1F, 0x7F): each becomes "_";
// - does not begin with "." (leading dots become "_"), so it is never "." or "..";
// - is at most the given number of bytes, cut at a character boundary;
// - depends on the text and the bound alone: the same text always gives the same part.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qo::converter {

inline constexpr size_t kMaxNameBytes = 255;
// Room kept in every file name for a " (N)" suffix and an extension such as ".mbox" or ".sbd".
inline constexpr size_t kNameReserve = 24;

std::string sanitize_part(std::string_view text, size_t max_bytes = kMaxNameBytes - kNameReserve);

// A folder name split at "/" into sanitised parts; empty parts (from "//" or a leading "/") are
// dropped; a name with no part left gives the one part "_".
std::vector<std::string> folder_parts(std::string_view folder);

enum class NamingConvention { Original, SubjectDate, FromSubjectDate, DateSubject };

// "Original", "Subject_Date", "From_Subject_Date", "Date_Subject"; none for any other text.
std::optional<NamingConvention> naming_convention_from(std::string_view id);

struct NameFacts {
  std::string subject;  // "" when the message has none
  std::string from;     // the sender's name, else address; "" when unknown
  std::string date;     // "YYYY-MM-DD"; "" when the message has no readable date
};

// The sanitised base name of a message file (no extension):
//   Original           subject
//   Subject_Date       subject "_" date
//   From_Subject_Date  from "_" subject "_" date
//   Date_Subject       date "_" subject
// An empty subject reads "No Subject", an empty sender "Unknown Sender", an empty date "No Date".
std::string message_base_name(NamingConvention convention, const NameFacts& facts);

}  // namespace qo::converter
