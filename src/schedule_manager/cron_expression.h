// Cron expressions of scheduled jobs: six blank-separated fields, seconds first (seconds, minutes,
// hours, day of month, month, day of week), evaluated in the local time zone (TZ).
//
// A field is "*" or "?" (every value), or a comma-separated list of items; an item is a value, a
// range "a-b", or either of these or "*" followed by a step "/n" ("a/n" runs from a to the field's
// end). Values are numbers; months also take JAN..DEC and days of the week SUN..SAT (any case).
// Days of the week are numbered 0 (Sunday) to 6 (Saturday). A time matches when every field
// matches, the day of month and the day of week included.
#pragma once

#include <bitset>
#include <ctime>
#include <optional>
#include <string_view>

#include "records/result.h"

namespace qo {

struct CronExpression {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // 1-31
  std::bitset<13> months;         // 1-12
  std::bitset<7> days_of_week;    // 0-6, 0 = Sunday
};

// Errors, each beginning "Invalid cron expression: ":
//   "expected 6 fields (seconds minutes hours day-of-month month day-of-week), found {n}"
//   "{field} field: {token} is not a number"       (a value that is neither a number nor a name)
//   "{field} field: {value} is out of range {lo}-{hi}"
//   "{field} field: {item} runs backwards"        (a range whose start is after its end)
//   "{field} field: {item} has no valid step"     (a step that is missing, 0 or not a number)
//   "{field} field: step {n} is out of range 1-{hi}"  (a step past the field's largest value)
//   "no date matches its day of month and month"  (such as "0 0 0 31 2 *")
// where {field} is "seconds", "minutes", "hours", "day of month", "month" or "day of week".
Result<CronExpression> parse_cron_expression(std::string_view text);

// The first instant after `after` whose local time matches. A local time that a daylight saving
// change skips stands for the first instant after the gap (the switch itself); a local time that
// occurs twice matches only its first occurrence. None only when nothing matches within 400 years.
std::optional<std::time_t> next_fire_time(const CronExpression& cron, std::time_t after);

}  // namespace qo
