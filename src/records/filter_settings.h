// FilterSettings: the options of one migration or export run, as the pages send them (camelCase
// keys). The record checks nothing beyond the JSON kinds of its fields.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "records/command_args.h"
#include "records/json_reader.h"
#include "records/json_writer.h"
#include "records/record_table.h"
#include "records/result.h"

namespace qo {

struct FilterSettings {
  bool remove_duplicates = false;          // removeDuplicates
  bool exclude_attachments = false;        // excludeAttachments
  bool exclude_empty_folders = false;      // excludeEmptyFolders
  std::string naming_convention;           // namingConvention
  bool is_date_filter_enabled = false;     // isDateFilterEnabled
  std::optional<std::string> date_from;    // dateFrom (YYYY-MM-DD)
  std::optional<std::string> date_to;      // dateTo
  std::string search_from;                 // searchFrom
  std::string search_to;                   // searchTo
  std::string search_subject;              // searchSubject
  bool combine_into_single_file = false;   // combineIntoSingleFile
  bool split_pst_mbox = false;             // splitPstMbox
  uint64_t split_size_bytes = 0;           // splitSizeBytes
  bool maintain_folder_tree = false;       // maintainFolderTree
  bool delta_migration = false;            // deltaMigration
  std::optional<std::string> source_user;  // sourceUser
  std::optional<std::string> target_user;  // targetUser
  std::optional<std::string> target_path;  // targetPath

  bool operator==(const FilterSettings&) const = default;
};

// The field's index (0 to 17, declared order) for an exact key; none for any other key.
std::optional<size_t> filter_settings_field_key(std::string_view key);

// Value reader (a parsed argument).
Result<FilterSettings> filter_settings_from_value(const nlohmann::json& value);
// Text reader, at a value of a parsed text (a job's `filters` in the schedule file).
Result<FilterSettings> filter_settings_from_json(const JsonNode& node, const JsonDocument& doc);

// Reads the argument `key` (normally "filters") of a command; failures are the command's error
// text.
Result<FilterSettings> read_filter_settings_arg(const CommandArgs& args,
                                                std::string_view key = "filters");
Result<FilterSettings> read_filter_settings_arg(std::string_view command, std::string_view key,
                                                const nlohmann::json& payload);

// The eighteen keys in declared order, absent optional texts as null.
void filter_settings_to_json(const FilterSettings& f, JsonWriter& w);

FilterSettings clone_filter_settings(const FilterSettings& f);

// FilterSettings as a field of another record (a job's `filters`), read and written as above.
Status read_field_value(FilterSettings& out, const JsonNode& n, const JsonDocument& doc);
void write_field_value(const FilterSettings& f, JsonWriter& w);

}  // namespace qo
