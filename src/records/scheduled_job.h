// ScheduledJob and ScheduleConfig: the jobs of "schedules.json" (snake_case keys).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/command_args.h"
#include "records/filter_settings.h"
#include "records/json_reader.h"
#include "records/json_writer.h"
#include "records/result.h"

namespace qo {

struct ScheduledJob {
  std::string id;
  std::string cron_expression;
  std::string frequency;
  nlohmann::json source_config;                 // free-form; null is kept
  std::optional<nlohmann::json> target_config;  // free-form; null reads as absent
  std::vector<std::string> folders;
  FilterSettings filters;
  std::string format;
  std::string output_path;
  std::string target_label;
  bool is_export = false;
  std::optional<std::string> last_run;
  std::optional<std::string> last_status;

  bool operator==(const ScheduledJob&) const = default;
};

struct ScheduleConfig {
  std::vector<ScheduledJob> jobs;

  bool operator==(const ScheduleConfig&) const = default;
};

// The field's index (0 to 12, declared order) for an exact key; none for any other key.
std::optional<size_t> scheduled_job_field_key(std::string_view key);

Result<ScheduledJob> scheduled_job_from_value(const nlohmann::json& value);
Result<ScheduledJob> scheduled_job_from_json(const JsonNode& node, const JsonDocument& doc);
Result<ScheduleConfig> schedule_config_from_json(const JsonNode& node, const JsonDocument& doc);

// The argument `job` of add_scheduled_job; failures are the command's error text.
Result<ScheduledJob> read_scheduled_job_arg(const CommandArgs& args, std::string_view key = "job");

// The whole text of "schedules.json": one ScheduleConfig, then only whitespace.
Result<ScheduleConfig> parse_schedule_config(std::string_view text);

// One job as an object, in the writer's form (compact for replies, pretty for the file).
void scheduled_job_to_json(const ScheduledJob& job, JsonWriter& w);
// The members of that object alone, into an object the caller opened (and closes after members
// of its own).
void scheduled_job_members_to_json(const ScheduledJob& job, JsonWriter& w);
// The pretty text of "schedules.json": {"jobs": [...]}, no final newline.
std::string schedule_config_to_pretty_json(const ScheduleConfig& config);

namespace json_field_helpers {
// Closes a pretty-printed object into which at least one key was written: one level back, a line
// feed, the enclosing level's indent, "}".
void end_pretty_object(JsonWriter& w);
}  // namespace json_field_helpers

}  // namespace qo
