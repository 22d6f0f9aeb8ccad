// FilterSettings: field table, readers, writer and copy.
#include "records/filter_settings.h"

#include <array>

namespace qo {

namespace {

const std::vector<RecordField>& fields() {
  static const std::vector<RecordField> f = {
      {"removeDuplicates", true},
      {"excludeAttachments", true},
      {"excludeEmptyFolders", true},
      {"namingConvention", true},
      {"isDateFilterEnabled", true},
      {"dateFrom", false},
      {"dateTo", false},
      {"searchFrom", true},
      {"searchTo", true},
      {"searchSubject", true},
      {"combineIntoSingleFile", true},
      {"splitPstMbox", true},
      {"splitSizeBytes", true},
      {"maintainFolderTree", true},
      {"deltaMigration", true},
      {"sourceUser", false},
      {"targetUser", false},
      {"targetPath", false},
  };
  return f;
}

Status read_field(FilterSettings& f, size_t i, const JsonNode& n, const JsonDocument& doc) {
  using namespace json_read;
  switch (i) {
    case 0:
      return assign(f.remove_duplicates, flag(n, doc));
    case 1:
      return assign(f.exclude_attachments, flag(n, doc));
    case 2:
      return assign(f.exclude_empty_folders, flag(n, doc));
    case 3:
      return assign(f.naming_convention, text(n, doc));
    case 4:
      return assign(f.is_date_filter_enabled, flag(n, doc));
    case 5:
      return assign(f.date_from, optional_text(n, doc));
    case 6:
      return assign(f.date_to, optional_text(n, doc));
    case 7:
      return assign(f.search_from, text(n, doc));
    case 8:
      return assign(f.search_to, text(n, doc));
    case 9:
      return assign(f.search_subject, text(n, doc));
    case 10:
      return assign(f.combine_into_single_file, flag(n, doc));
    case 11:
      return assign(f.split_pst_mbox, flag(n, doc));
    case 12:
      return assign(f.split_size_bytes, u64(n, doc));
    case 13:
      return assign(f.maintain_folder_tree, flag(n, doc));
    case 14:
      return assign(f.delta_migration, flag(n, doc));
    case 15:
      return assign(f.source_user, optional_text(n, doc));
    case 16:
      return assign(f.target_user, optional_text(n, doc));
    case 17:
      return assign(f.target_path, optional_text(n, doc));
  }
  return {};
}

}  // namespace

std::optional<size_t> filter_settings_field_key(std::string_view key) {
  const auto& f = fields();
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i].key == key) return i;
  }
  return std::nullopt;
}

Result<FilterSettings> filter_settings_from_json(const JsonNode& node, const JsonDocument& doc) {
  FilterSettings out;
  Status s = read_record(node, doc, "FilterSettings", fields(), filter_settings_field_key,
                         [&](size_t i, const JsonNode& n) { return read_field(out, i, n, doc); });
  if (!s) return std::move(s).take_error();
  return out;
}

Result<FilterSettings> filter_settings_from_value(const nlohmann::json& value) {
  const JsonDocument doc = JsonDocument::from_value(value);
  return filter_settings_from_json(doc.root(), doc);
}

Result<FilterSettings> read_filter_settings_arg(const CommandArgs& args, std::string_view key) {
  auto v = args.value(key);
  if (!v) return std::move(v).take_error();
  auto r = filter_settings_from_value(**v);
  if (!r) return args.invalid(key, r.error());
  return r;
}

Result<FilterSettings> read_filter_settings_arg(std::string_view command, std::string_view key,
                                                const nlohmann::json& payload) {
  return read_filter_settings_arg(CommandArgs(std::string(command), payload), key);
}

void filter_settings_to_json(const FilterSettings& f, JsonWriter& w) {
  w.begin_object();
  w.key("removeDuplicates").boolean(f.remove_duplicates);
  w.key("excludeAttachments").boolean(f.exclude_attachments);
  w.key("excludeEmptyFolders").boolean(f.exclude_empty_folders);
  w.key("namingConvention").string(f.naming_convention);
  w.key("isDateFilterEnabled").boolean(f.is_date_filter_enabled);
  w.key("dateFrom").optional_string(f.date_from);
  w.key("dateTo").optional_string(f.date_to);
  w.key("searchFrom").string(f.search_from);
  w.key("searchTo").string(f.search_to);
  w.key("searchSubject").string(f.search_subject);
  w.key("combineIntoSingleFile").boolean(f.combine_into_single_file);
  w.key("splitPstMbox").boolean(f.split_pst_mbox);
  w.key("splitSizeBytes").unsigned_int(f.split_size_bytes);
  w.key("maintainFolderTree").boolean(f.maintain_folder_tree);
  w.key("deltaMigration").boolean(f.delta_migration);
  w.key("sourceUser").optional_string(f.source_user);
  w.key("targetUser").optional_string(f.target_user);
  w.key("targetPath").optional_string(f.target_path);
  w.end_object();
}

FilterSettings clone_filter_settings(const FilterSettings& f) { return f; }

}  // namespace qo
