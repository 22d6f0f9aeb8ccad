// Every cut and every one-byte change of valid state files must give a record or a failure with
// its position, never a crash or a partly read record.
#include <gtest/gtest.h>

#include "record_fixtures.h"
#include "records/scheduled_job.h"
#include "records/sync_history_records.h"

namespace qo {
namespace {

// Every prefix shorter than the text must fail with a position; every byte replaced by one of
// eight characters, among them a quote, a backslash, NUL and 0xFF, may read or fail, but a failure
// must carry " at line ".
template <class Parse>
void check_all_damage(const std::string& text, Parse parse) {
  // Only failures are inspected, since a changed byte can still leave a valid record, for example
  // a digit swapped for another inside a number.
  auto check = [&](const std::string& damaged) {
    auto r = parse(damaged);
    if (!r) {
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  };
  // cut runs from 0 to size minus one, so the empty text is included and the full text is not.
  for (size_t cut = 0; cut < text.size(); ++cut) {
    auto r = parse(text.substr(0, cut));
    EXPECT_FALSE(r) << "cut at " << cut;
    if (!r) {
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
  for (size_t i = 0; i < text.size(); ++i) {
    for (char c : {'"', '{', ']', ',', '1', '\\', '\0', '\xff'}) {
      std::string damaged = text;
      damaged[i] = c;
      check(damaged);
    }
  }
}

TEST(TextReaderRobustness, ScheduleFile) {
  ScheduleConfig config;
  auto job = scheduled_job_from_value(test::page_job());
  ASSERT_TRUE(job) << job.error();
  config.jobs.push_back(*job);
  check_all_damage(schedule_config_to_pretty_json(config),
                   [](const std::string& t) { return parse_schedule_config(t); });
}

TEST(TextReaderRobustness, HistoryFile) {
  MigrationState state;
  // One entry has a uid and a fraction, the other neither, so the damage reaches each kind of
  // value.
  state.history["a:b:"]["INBOX"] = {*parse_rfc3339("2024-03-01T10:00:00.5Z"), 7u, std::nullopt};
  state.history["a:b:"]["Sent"] = {*parse_rfc3339("2024-03-02T10:00:00Z"), std::nullopt,
                                   std::nullopt};
  check_all_damage(migration_state_to_pretty_json(state),
                   [](const std::string& t) { return parse_migration_state(t); });
}

}  // namespace
}  // namespace qo
