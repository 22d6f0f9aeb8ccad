// ScheduledJob and ScheduleConfig: field table, readers and writers.
#include "records/scheduled_job.h"

namespace qo {

namespace {

const std::vector<RecordField>& job_fields() {
  static const std::vector<RecordField> f = {
      {"id", true},
      {"cron_expression", true},
      {"frequency", true},
      {"source_config", true},
      {"target_config", false},
      {"folders", true},
      {"filters", true},
      {"format", true},
      {"output_path", true},
      {"target_label", true},
      {"is_export", true},
      {"last_run", false},
      {"last_status", false},
  };
  return f;
}

const std::vector<RecordField>& config_fields() {
  static const std::vector<RecordField> f = {{"jobs", true}};
  return f;
}

Status read_job_field(ScheduledJob& j, size_t i, const JsonNode& n, const JsonDocument& doc) {
  using namespace json_read;
  switch (i) {
    case 0:
      return assign(j.id, text(n, doc));
    case 1:
      return assign(j.cron_expression, text(n, doc));
    case 2:
      return assign(j.frequency, text(n, doc));
    case 3:
      return assign(j.source_config, free_value(n, doc));
    case 4:
      return assign(j.target_config, optional_free_value(n, doc));
    case 5:
      return assign(j.folders, text_list(n, doc));
    case 6:
      return assign(j.filters, filter_settings_from_json(n, doc));
    case 7:
      return assign(j.format, text(n, doc));
    case 8:
      return assign(j.output_path, text(n, doc));
    case 9:
      return assign(j.target_label, text(n, doc));
    case 10:
      return assign(j.is_export, flag(n, doc));
    case 11:
      return assign(j.last_run, optional_text(n, doc));
    case 12:
      return assign(j.last_status, optional_text(n, doc));
  }
  return {};
}

std::optional<size_t> config_field_key(std::string_view key) {
  if (key == "jobs") return 0;
  return std::nullopt;
}

}  // namespace

std::optional<size_t> scheduled_job_field_key(std::string_view key) {
  const auto& f = job_fields();
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i].key == key) return i;
  }
  return std::nullopt;
}

Result<ScheduledJob> scheduled_job_from_json(const JsonNode& node, const JsonDocument& doc) {
  ScheduledJob out;
  Status s =
      read_record(node, doc, "ScheduledJob", job_fields(), scheduled_job_field_key,
                  [&](size_t i, const JsonNode& n) { return read_job_field(out, i, n, doc); });
  if (!s) return std::move(s).take_error();
  return out;
}

Result<ScheduledJob> scheduled_job_from_value(const nlohmann::json& value) {
  const JsonDocument doc = JsonDocument::from_value(value);
  return scheduled_job_from_json(doc.root(), doc);
}

Result<ScheduledJob> read_scheduled_job_arg(const CommandArgs& args, std::string_view key) {
  auto v = args.value(key);
  if (!v) return std::move(v).take_error();
  auto r = scheduled_job_from_value(**v);
  if (!r) return args.invalid(key, r.error());
  return r;
}

Result<ScheduleConfig> schedule_config_from_json(const JsonNode& node, const JsonDocument& doc) {
  ScheduleConfig out;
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

Result<ScheduleConfig> parse_schedule_config(std::string_view text) {
  const JsonDocument doc = JsonDocument::parse(text);
  auto config = schedule_config_from_json(doc.root(), doc);
  if (!config) return config;
  if (Status s = doc.check_trailing(); !s) return std::move(s).take_error();
  return config;
}

void scheduled_job_to_json(const ScheduledJob& job, JsonWriter& w) {
  w.begin_object();
  w.key("id").string(job.id);
  w.key("cron_expression").string(job.cron_expression);
  w.key("frequency").string(job.frequency);
  w.key("source_config").value(job.source_config);
  w.key("target_config");
  if (job.target_config) {
    w.value(*job.target_config);
  } else {
    w.null();
  }
  w.key("folders").string_list(job.folders);
  w.key("filters");
  filter_settings_to_json(job.filters, w);
  w.key("format").string(job.format);
  w.key("output_path").string(job.output_path);
  w.key("target_label").string(job.target_label);
  w.key("is_export").boolean(job.is_export);
  w.key("last_run").optional_string(job.last_run);
  w.key("last_status").optional_string(job.last_status);
  w.end_object();
}

std::string scheduled_jobs_to_compact_json(const std::vector<ScheduledJob>& jobs) {
  JsonWriter w(JsonStyle::Compact);
  w.begin_array();
  for (const auto& job : jobs) scheduled_job_to_json(job, w);
  w.end_array();
  return std::move(w).take();
}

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
