/*
 * Tests the six-field cron parser and the next-fire search: parse_cron_expression yields either an
 * expression or a message naming the failing field, and next_fire_time is called again from each
 * found time to list consecutive fires. Each fire case runs under its own ScopedTimeZone, and the
 * at helper turns expected times, offsets included, into time_t values for comparison. Cases cover
 * month lengths, leap years, lists, ranges, steps, named months and days, and both daylight-saving
 * switches.
 */
#include "schedule_manager/cron_expression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedule_test_support.h"

namespace qo {
namespace {

using test::at;

// A refused expression with the exact message expected for it.
struct ParseErrorCase {
  const char* expression;
  const char* error;
};

// Messages name the field and the reason: a value outside the field's bounds, quoted as written
// even at eleven digits, a non-number, a backwards range, a zero, missing or non-numeric step, a
// step above the field's largest value, no possible date, or a wrong field count. An empty list
// item leaves the quoted value empty, hence the double space.
TEST(CronExpression, RefusedExpressionsNameTheField) {
  const ParseErrorCase cases[] = {
      {"0 60 * * * *", "Invalid cron expression: minutes field: 60 is out of range 0-59"},
      {"60 * * * * *", "Invalid cron expression: seconds field: 60 is out of range 0-59"},
      {"0 0 24 * * *", "Invalid cron expression: hours field: 24 is out of range 0-23"},
      {"0 0 0 0 * *", "Invalid cron expression: day of month field: 0 is out of range 1-31"},
      {"0 0 0 * 13 *", "Invalid cron expression: month field: 13 is out of range 1-12"},
      {"0 0 0 * * 7", "Invalid cron expression: day of week field: 7 is out of range 0-6"},
      {"0 0 0 * * 99999999999",
       "Invalid cron expression: day of week field: 99999999999 is out of "
       "range 0-6"},
      {"0 30 9 * * *x", "Invalid cron expression: day of week field: *x is not a number"},
      {"0 0 0 * FOO *", "Invalid cron expression: month field: FOO is not a number"},
      {"0 0 0 * * MONDAY", "Invalid cron expression: day of week field: MONDAY is not a number"},
      {"0 0 JAN * * *", "Invalid cron expression: hours field: JAN is not a number"},
      {"0 1,,2 * * * *", "Invalid cron expression: minutes field:  is not a number"},
      {"0 0 0 * * 5-1", "Invalid cron expression: day of week field: 5-1 runs backwards"},
      {"*/0 * * * * *", "Invalid cron expression: seconds field: */0 has no valid step"},
      {"0 */x * * * *", "Invalid cron expression: minutes field: */x has no valid step"},
      {"0 0/ * * * *", "Invalid cron expression: minutes field: 0/ has no valid step"},
      // Steps are range-checked before any arithmetic: none may overflow the walk over a field.
      {"59/2147483647 * * * * *",
       "Invalid cron expression: seconds field: step 2147483647 is out of range 1-59"},
      {"0 */99999999999999999999 * * * *",
       "Invalid cron expression: minutes field: step 99999999999999999999 is out of range 1-59"},
      {"0 0 1-23/24 * * *", "Invalid cron expression: hours field: step 24 is out of range 1-23"},
      {"0 0 0 */32 * *",
       "Invalid cron expression: day of month field: step 32 is out of range 1-31"},
      {"0 0 0 * 1/13 *", "Invalid cron expression: month field: step 13 is out of range 1-12"},
      {"0 0 0 * * */7", "Invalid cron expression: day of week field: step 7 is out of range 1-6"},
      {"0 0 0 31 2 *", "Invalid cron expression: no date matches its day of month and month"},
      {"0 0 0 31 4,6,9,11 *",
       "Invalid cron expression: no date matches its day of month and month"},
      {"30 9 * * *",
       "Invalid cron expression: expected 6 fields (seconds minutes hours "
       "day-of-month month day-of-week), found 5"},
      {"0 30 9 * * * 2025",
       "Invalid cron expression: expected 6 fields (seconds minutes hours "
       "day-of-month month day-of-week), found 7"},
      {"",
       "Invalid cron expression: expected 6 fields (seconds minutes hours day-of-month month "
       "day-of-week), found 0"},
  };
  // Each expression must fail and its message must match exactly.
  for (const auto& c : cases) {
    auto parsed = parse_cron_expression(c.expression);
    ASSERT_FALSE(parsed.ok()) << c.expression;
    EXPECT_EQ(parsed.error(), c.error) << c.expression;
  }
}

// One scenario: zone, expression, start time, and the fires expected in order after it.
struct FireCase {
  const char* zone;
  const char* expression;
  const char* after;
  std::vector<const char*> fires;  // consecutive next times
};

TEST(CronExpression, NextFireTimes) {
  const FireCase cases[] = {
      // Month ends, a day 31 that skips the shorter months, leap days.
      {"UTC",
       "0 0 0 1 * *",
       "2024-01-31T12:00:00Z",
       {"2024-02-01T00:00:00Z", "2024-03-01T00:00:00Z"}},
      {"UTC",
       "0 0 12 31 * *",
       "2024-04-01T00:00:00Z",
       {"2024-05-31T12:00:00Z", "2024-07-31T12:00:00Z", "2024-08-31T12:00:00Z"}},
      {"UTC",
       "0 0 0 29 2 *",
       "2024-02-28T23:59:59Z",
       {"2024-02-29T00:00:00Z", "2028-02-29T00:00:00Z"}},
      {"UTC", "0 0 0 29 FEB ?", "2096-03-01T00:00:00Z", {"2104-02-29T00:00:00Z"}},  // 2100: no leap
      {"UTC", "0 59 23 31 12 *", "2024-12-31T23:59:00Z", {"2025-12-31T23:59:00Z"}},
      {"UTC",
       "59 59 23 * * *",
       "2024-12-31T23:59:58Z",
       {"2024-12-31T23:59:59Z", "2025-01-01T23:59:59Z"}},
      // Lists, ranges, steps.
      {"UTC",
       "5-10/5,30 * * * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:00:05Z", "2024-01-01T00:00:10Z", "2024-01-01T00:00:30Z",
        "2024-01-01T00:01:05Z"}},
      {"UTC",
       "*/15 * * * * *",
       "2024-01-01T00:00:50Z",
       {"2024-01-01T00:01:00Z", "2024-01-01T00:01:15Z"}},
      {"UTC",
       "0 50/5 * * * *",
       "2024-01-01T00:00:00Z",
       {"2024-01-01T00:50:00Z", "2024-01-01T00:55:00Z", "2024-01-01T01:50:00Z"}},
      // Days of the week: 0 is Sunday; the pages' weekly schedules; both day fields must match.
      {"UTC",
       "0 30 9 * * 0",
       "2025-03-05T12:00:00Z",
       {"2025-03-09T09:30:00Z", "2025-03-16T09:30:00Z"}},
      {"UTC", "0 30 9 * * 1", "2025-03-05T12:00:00Z", {"2025-03-10T09:30:00Z"}},
      {"UTC",
       "0 0 0 13 * FRI",
       "2025-01-01T00:00:00Z",
       {"2025-06-13T00:00:00Z", "2026-02-13T00:00:00Z"}},
      {"UTC", "0 0 6 * jan-Mar mon-FRI", "2025-03-31T07:00:00Z", {"2026-01-01T06:00:00Z"}},
      // Local time.
      {"Europe/Berlin", "0 30 9 * * *", "2025-01-10T00:00:00Z", {"2025-01-10T09:30:00+01:00"}},
      // A skipped hour: the time runs at the switch, once; the next day as usual.
      {"Europe/Berlin",
       "0 30 2 * * *",
       "2025-03-29T03:00:00+01:00",
       {"2025-03-30T03:00:00+02:00", "2025-03-31T02:30:00+02:00"}},
      {"Europe/Berlin",
       "0 */20 * * * *",
       "2025-03-30T01:40:00+01:00",
       {"2025-03-30T03:00:00+02:00", "2025-03-30T03:20:00+02:00"}},
      {"America/New_York",
       "0 30 2 * * *",
       "2025-03-09T00:00:00-05:00",
       {"2025-03-09T03:00:00-04:00", "2025-03-10T02:30:00-04:00"}},
      // A repeated hour runs once, at its first occurrence.
      {"Europe/Berlin",
       "0 30 2 * * *",
       "2025-10-26T00:00:00+02:00",
       {"2025-10-26T02:30:00+02:00", "2025-10-27T02:30:00+01:00"}},
      {"Europe/Berlin",
       "0 */20 * * * *",
       "2025-10-26T02:20:00+02:00",
       {"2025-10-26T02:40:00+02:00", "2025-10-26T03:00:00+01:00"}},
      {"Europe/Berlin", "0 30 2 * * *", "2025-10-26T02:10:00+01:00", {"2025-10-27T02:30:00+01:00"}},
  };
  // The zone guard lasts one case; each fire found becomes the start of the next search, so
  // next_fire_time must return a time strictly after t.
  for (const auto& c : cases) {
    test::ScopedTimeZone zone(c.zone);
    auto cron = parse_cron_expression(c.expression);
    ASSERT_TRUE(cron.ok()) << c.expression << ": " << cron.error();
    std::time_t t = at(c.after);
    for (const char* expected : c.fires) {
      // An empty result would mean no later fire exists; every case here expects one.
      auto next = next_fire_time(*cron, t);
      ASSERT_TRUE(next.has_value()) << c.expression;
      EXPECT_EQ(*next, at(expected))
          << c.zone << " " << c.expression << " after " << c.after << ": expected " << expected;
      t = *next;
    }
  }
}

}  // namespace
}  // namespace qo
