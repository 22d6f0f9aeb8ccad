// Names of what the converter writes: the parts of a folder path and a message's file name by the
// naming convention, each made of sanitised parts (records/path_part.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/path_part.h"

namespace qo::converter {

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
