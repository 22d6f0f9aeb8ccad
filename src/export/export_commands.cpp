/*
 * Registers two task commands. run_export reads the source account, folders, format, output path,
 * filters and an optional account folder, returning the first argument error, then hands them to
 * export_with_converter with the app's migration control and progress. detect_thunderbird_path
 * answers the Thunderbird profile path as a JSON string. account_output_path places one account's
 * files in a sanitised subfolder of the shared output path.
 */
#include "export/export_commands.h"

#include <filesystem>

#include "export/export_run.h"
#include "export/thunderbird.h"
#include "imap_service/account_config.h"
#include "records/filter_settings.h"
#include "records/json_writer.h"
#include "records/path_part.h"

namespace qo {
namespace {

Result<std::string> run_export(const CommandArgs& args, CommandCall& call) {
  auto source = account_from_prefixed_args(args, "source");
  if (!source) return std::move(source).take_error();
  auto folders = args.text_list("folders");
  if (!folders) return std::move(folders).take_error();
  auto format = args.text("format");
  if (!format) return std::move(format).take_error();
  auto output_path = args.text("outputPath");
  if (!output_path) return std::move(output_path).take_error();
  auto filters = read_filter_settings_arg(args, "filters");
  if (!filters) return std::move(filters).take_error();
  auto account_folder = args.optional_text("accountFolder");
  if (!account_folder) return std::move(account_folder).take_error();
  // With accountFolder set, each account writes into its own folder below outputPath. An empty
  // outputPath stays empty.
  if (*account_folder) *output_path = account_output_path(*output_path, **account_folder);

  AppContext& ctx = call.ctx;
  Status st =
      export_with_converter(ctx.app, std::move(source).value(), std::move(folders).value(),
                            std::move(format).value(), std::move(output_path).value(),
                            std::move(filters).value(), ctx.migration.control, ctx.progress);
  if (!st) return std::move(st).take_error();
  // On success the reply is the JSON text null.
  return std::string("null");
}

Result<std::string> detect_thunderbird_path(const CommandArgs&, CommandCall&) {
  auto path = detect_thunderbird_profile(user_home_dir());
  if (!path) return std::move(path).take_error();
  std::string reply;
  append_json_string(reply, *path);
  return reply;
}

}  // namespace

std::string account_output_path(const std::string& output_path, std::string_view account) {
  // An empty path is returned as it is rather than becoming a bare relative part.
  if (output_path.empty()) return output_path;
  return (std::filesystem::path(output_path) / sanitize_part(account)).string();
}

std::vector<CommandSpec> export_commands() {
  return {
      {"run_export", RunMode::Task, run_export},
      {"detect_thunderbird_path", RunMode::Task, detect_thunderbird_path},
  };
}

}  // namespace qo
