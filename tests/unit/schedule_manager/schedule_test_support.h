// Helpers of the job scheduler's tests: a scoped local time zone, instants written with their
// offset, and a job as the pages send it.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "eventually.h"
#include "filters_json.h"
#include "recording_app.h"
#include "records/scheduled_job.h"
#include "test_support.h"

namespace qo::test {

// Sets TZ (and tzset) for the scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone) : env_("TZ", zone) { tzset(); }
  ~ScopedTimeZone() { tzset(); }

 private:
  ScopedEnv env_;
};

// "2025-03-30T03:00:00+02:00" (or "...Z") as seconds since 1970.
inline std::time_t at(const std::string& text) {
  std::tm tm{};
  strptime(text.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  std::time_t t = timegm(&tm);
  if (text.size() > 19 && text[19] != 'Z') {
    int sign = text[19] == '-' ? -1 : 1;
    t -= sign * (std::stoi(text.substr(20, 2)) * 3600 + std::stoi(text.substr(23, 2)) * 60);
  }
  return t;
}

// A migration job as the pages send it (no last run yet).
inline nlohmann::json page_migration_job(const std::string& id, const std::string& cron) {
  return nlohmann::json{{"id", id},
                        {"cron_expression", cron},
                        {"frequency", "Custom"},
                        {"source_config",
                         {{"server", "127.0.0.1"},
                          {"port", 1},
                          {"user", "alice"},
                          {"pass", "alice-secret"},
                          {"useSsl", false}}},
                        {"target_config",
                         {{"server", "127.0.0.1"},
                          {"port", 1},
                          {"user", "bob"},
                          {"pass", "bob-secret"},
                          {"useSsl", false}}},
                        {"folders", {"INBOX"}},
                        {"filters", test::filters_json()},
                        {"format", ""},
                        {"output_path", ""},
                        {"target_label", "Scheduled"},
                        {"is_export", false}};
}

inline ScheduledJob job_from(const nlohmann::json& j) {
  auto job = scheduled_job_from_value(j);
  if (!job) throw std::runtime_error(job.error());
  return std::move(job).value();
}

}  // namespace qo::test
