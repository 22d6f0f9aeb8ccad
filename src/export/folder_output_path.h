// Where an export files the messages of an IMAP folder: the folder's levels as its user reads
// them, each one output folder of its own, never shared with another source folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qo {

// One level of a folder name as one part of an output path (records/path_part.h): the text itself
// when sanitize_part leaves it as it is; else its sanitised form, cut shorter where needed,
// followed by " ~" and the first 8 hex digits of the text's SHA-256. Two different texts thus
// never give one part ("A\B" and "A_B", ".A" and "_A", two long names alike in their first 231
// bytes), and a text always gives the same part.
std::string distinct_part(std::string_view text);

// The output path of the IMAP folder `name` (in the server's form): the name split into levels at
// the server's hierarchy `delimiter` (none or empty: one level), each level decoded from modified
// UTF-7 (a level that is not the canonical form of a text stays as it is), made a distinct_part,
// and joined by "/". "INBOX.Entw&APw-rfe" with "." gives "INBOX/Entwürfe"; "A/B" with "." gives
// one level, "A_B ~" and its digits.
std::string folder_output_path(std::string_view name, const std::optional<std::string>& delimiter);

}  // namespace qo
