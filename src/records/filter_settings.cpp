// FilterSettings: field table, readers, writer and copy.
#include "records/filter_settings.h"

namespace qo {

namespace {

using FilterTable =
    RecordTable<FilterSettings, bool, uint64_t, std::string, std::optional<std::string>>;

// The table is built once, on the first call, and shared by every reader and writer below; its
// entries follow the struct's declared order, which fixes the field indices and the written key
// order.
const FilterTable& table() {
  static const FilterTable t{
      "FilterSettings",
      {
          {"removeDuplicates", true, &FilterSettings::remove_duplicates},
          {"excludeAttachments", true, &FilterSettings::exclude_attachments},
          {"excludeEmptyFolders", true, &FilterSettings::exclude_empty_folders},
          {"namingConvention", true, &FilterSettings::naming_convention},
          {"isDateFilterEnabled", true, &FilterSettings::is_date_filter_enabled},
          {"dateFrom", false, &FilterSettings::date_from},
          {"dateTo", false, &FilterSettings::date_to},
          {"searchFrom", true, &FilterSettings::search_from},
          {"searchTo", true, &FilterSettings::search_to},
          {"searchSubject", true, &FilterSettings::search_subject},
          {"combineIntoSingleFile", true, &FilterSettings::combine_into_single_file},
          {"splitPstMbox", true, &FilterSettings::split_pst_mbox},
          {"splitSizeBytes", true, &FilterSettings::split_size_bytes},
          {"maintainFolderTree", true, &FilterSettings::maintain_folder_tree},
          {"deltaMigration", true, &FilterSettings::delta_migration},
          {"sourceUser", false, &FilterSettings::source_user},
          {"targetUser", false, &FilterSettings::target_user},
          {"targetPath", false, &FilterSettings::target_path},
      }};
  return t;
}

}  // namespace

std::optional<size_t> filter_settings_field_key(std::string_view key) { return table().index(key); }

Result<FilterSettings> filter_settings_from_json(const JsonNode& node, const JsonDocument& doc) {
  return table().read(node, doc);
}

Result<FilterSettings> filter_settings_from_value(const nlohmann::json& value) {
  // Wraps the already parsed value in a document, so that one text reader serves both paths.
  const JsonDocument doc = JsonDocument::from_value(value);
  return filter_settings_from_json(doc.root(), doc);
}

Result<FilterSettings> read_filter_settings_arg(const CommandArgs& args, std::string_view key) {
  auto v = args.value(key);
  // A missing key keeps the command's missing-key error; only a failed read is reworded as an
  // invalid-argument error naming the key.
  if (!v) return std::move(v).take_error();
  auto r = filter_settings_from_value(**v);
  if (!r) return args.invalid(key, r.error());
  return r;
}

Result<FilterSettings> read_filter_settings_arg(std::string_view command, std::string_view key,
                                                const nlohmann::json& payload) {
  // Builds a CommandArgs for this one lookup; the payload is copied into it because the
  // constructor takes the JSON by value.
  return read_filter_settings_arg(CommandArgs(std::string(command), payload), key);
}

void filter_settings_to_json(const FilterSettings& f, JsonWriter& w) {
  w.begin_object();
  table().write_members(f, w);
  w.end_object();
}

Status read_field_value(FilterSettings& out, const JsonNode& n, const JsonDocument& doc) {
  // Lets FilterSettings sit as a field inside another record's table, reusing the full reader.
  return json_read::assign(out, filter_settings_from_json(n, doc));
}

void write_field_value(const FilterSettings& f, JsonWriter& w) { filter_settings_to_json(f, w); }

// A plain copy: every field is a value type, so the clone shares nothing with f.
FilterSettings clone_filter_settings(const FilterSettings& f) { return f; }

}  // namespace qo
