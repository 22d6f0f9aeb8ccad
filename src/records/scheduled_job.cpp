// ScheduledJob and ScheduleConfig: field table, readers and writers.
#include "records/scheduled_job.h"

namespace qo {

namespace {

using JobTable = RecordTable<ScheduledJob, bool, std::string, std::optional<std::string>,
                             std::vector<std::string>, nlohmann::json,
                             std::optional<nlohmann::json>, FilterSettings>;

// Built once, on first call, and shared by every reader and writer below. Each row gives the key,
// a flag and the member, and row order is the index scheduled_job_field_key reports (id 0,
// last_status 12). The flag is false only for target_config, last_run and last_status, the three
// std::optional members.
const JobTable& job_table() {
  static const JobTable t{"ScheduledJob",
                          {
                              {"id", true, &ScheduledJob::id},
                              {"cron_expression", true, &ScheduledJob::cron_expression},
                              {"frequency", true, &ScheduledJob::frequency},
                              {"source_config", true, &ScheduledJob::source_config},
                              {"target_config", false, &ScheduledJob::target_config},
                              {"folders", true, &ScheduledJob::folders},
                              {"filters", true, &ScheduledJob::filters},
                              {"format", true, &ScheduledJob::format},
                              {"output_path", true, &ScheduledJob::output_path},
                              {"target_label", true, &ScheduledJob::target_label},
                              {"is_export", true, &ScheduledJob::is_export},
                              {"last_run", false, &ScheduledJob::last_run},
                              {"last_status", false, &ScheduledJob::last_status},
                          }};
  return t;
}

// The single field of ScheduleConfig; its position 0 is what config_field_key returns for "jobs",
// so the two must change together.
const std::vector<RecordField>& config_fields() {
  static const std::vector<RecordField> f = {{"jobs", true}};
  return f;
}

// Exact, case-sensitive match; any other key gives none.
std::optional<size_t> config_field_key(std::string_view key) {
  if (key == "jobs") return 0;
  return std::nullopt;
}

}  // namespace

std::optional<size_t> scheduled_job_field_key(std::string_view key) {
  return job_table().index(key);
}

Result<ScheduledJob> scheduled_job_from_json(const JsonNode& node, const JsonDocument& doc) {
  return job_table().read(node, doc);
}

// Wraps an already parsed value in a JsonDocument so a job from a command argument goes through
// the same table and error texts as one from the file.
Result<ScheduledJob> scheduled_job_from_value(const nlohmann::json& value) {
  const JsonDocument doc = JsonDocument::from_value(value);
  return scheduled_job_from_json(doc.root(), doc);
}

// A missing argument is passed on as args.value reports it; a job that fails to read is reported
// through args.invalid under `key`, so the message names the argument.
Result<ScheduledJob> read_scheduled_job_arg(const CommandArgs& args, std::string_view key) {
  auto v = args.value(key);
  if (!v) return std::move(v).take_error();
  auto r = scheduled_job_from_value(**v);
  if (!r) return args.invalid(key, r.error());
  return r;
}

Result<ScheduleConfig> schedule_config_from_json(const JsonNode& node, const JsonDocument& doc) {
  ScheduleConfig out;
  // Called by read_record for "jobs": fills `out` directly, stops at the first job that fails and
  // keeps the jobs in file order. An array never closed is refused through doc.stopped even when
  // every item read.
  auto read_jobs = [&](size_t, const JsonNode& n) -> Status {
    if (n.kind != JsonNode::Kind::Array) return json_read::invalid_type(n, doc, "a sequence");
    for (const auto& item : n.items) {
      auto job = scheduled_job_from_json(item, doc);
      if (!job) return std::move(job).take_error();
      out.jobs.push_back(std::move(*job));
    }
    if (!n.closed) return doc.stopped();
    return {};
  };
  Status s = read_record(node, doc, "ScheduleConfig", config_fields(), config_field_key, read_jobs);
  if (!s) return std::move(s).take_error();
  return out;
}

// The trailing check comes last, so a config that fails to read is reported as that and not as
// trailing text.
Result<ScheduleConfig> parse_schedule_config(std::string_view text) {
  const JsonDocument doc = JsonDocument::parse(text);
  auto config = schedule_config_from_json(doc.root(), doc);
  if (!config) return config;
  if (Status s = doc.check_trailing(); !s) return std::move(s).take_error();
  return config;
}

void scheduled_job_to_json(const ScheduledJob& job, JsonWriter& w) {
  w.begin_object();
  scheduled_job_members_to_json(job, w);
  w.end_object();
}

void scheduled_job_members_to_json(const ScheduledJob& job, JsonWriter& w) {
  job_table().write_members(job, w);
}

// The "jobs" array is written even when empty, so the text always holds that key.
std::string schedule_config_to_pretty_json(const ScheduleConfig& config) {
  JsonWriter w(JsonStyle::Pretty);
  w.begin_object();
  w.key("jobs").begin_array();
  for (const auto& job : config.jobs) scheduled_job_to_json(job, w);
  w.end_array();
  json_field_helpers::end_pretty_object(w);
  return std::move(w).take();
}

namespace json_field_helpers {
void end_pretty_object(JsonWriter& w) { w.end_object(); }
}  // namespace json_field_helpers

}  // namespace qo
