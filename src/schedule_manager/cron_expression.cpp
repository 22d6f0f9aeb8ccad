/*
 * Parses six-field cron expressions (seconds, minutes, hours, day of month, month, day of week)
 * into one bitset per field, and finds the next local time after an instant that matches them.
 * Parsing splits on blanks, each field on commas and each item into a value or range and a step,
 * then refuses expressions whose day and month can never meet. next_fire_time walks local calendar
 * days forward with plain day arithmetic, then hours, minutes and seconds, and turns each
 * candidate into an instant through the local time zone, with skipped hours resolved by
 * resolve_local.
 */
#include "schedule_manager/cron_expression.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "records/ascii.h"

namespace qo {
namespace {

// A name's value is its index plus first_named: "MAR" is 2 + 1 = 3, "SUN" is 0 + 0 = 0.
constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kDayNames = {"SUN", "MON", "TUE", "WED",
                                                       "THU", "FRI", "SAT"};

struct FieldSpec {
  std::string_view name;
  int lo, hi;
  const std::string_view* names;  // null when the field takes numbers only
  size_t name_count;
  int first_named;  // the value of names[0]
};

// Indexed in the order of the expression's six fields; lo and hi bound both the values and the
// steps.
constexpr FieldSpec kFields[6] = {
    {"seconds", 0, 59, nullptr, 0, 0},
    {"minutes", 0, 59, nullptr, 0, 0},
    {"hours", 0, 23, nullptr, 0, 0},
    {"day of month", 1, 31, nullptr, 0, 0},
    {"month", 1, 12, kMonthNames.data(), kMonthNames.size(), 1},
    {"day of week", 0, 6, kDayNames.data(), kDayNames.size(), 0},
};

Error invalid(std::string_view detail) {
  return err(fmt::format("Invalid cron expression: {}", detail));
}

Error field_error(const FieldSpec& f, std::string_view detail) {
  return invalid(fmt::format("{} field: {}", f.name, detail));
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits are read as a number, so "07" is 7, and one too large for int fails from_chars and gets
// the out-of-range text. Any other token is matched case-insensitively against the field's names,
// if it has any.
Result<int> parse_value(const FieldSpec& f, std::string_view token) {
  if (all_digits(token)) {
    int v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || v < f.lo || v > f.hi)
      return field_error(f, fmt::format("{} is out of range {}-{}", token, f.lo, f.hi));
    return v;
  }
  for (size_t i = 0; i < f.name_count; ++i)
    if (ascii::iequals(token, f.names[i])) return f.first_named + static_cast<int>(i);
  return field_error(f, fmt::format("{} is not a number", token));
}

// One list item into `bits`.
template <size_t N>
Status parse_item(const FieldSpec& f, std::string_view item, std::bitset<N>& bits) {
  std::string_view base = item;
  int step = 1;
  bool stepped = false;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    std::string_view s = item.substr(slash + 1);
    if (!all_digits(s)) return field_error(f, fmt::format("{} has no valid step", item));
    // Checked before any arithmetic: a step past the field's largest value (or past any integer)
    // selects nothing beyond its start and would overflow the walk below.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), step);
    if (ec == std::errc() && step == 0)
      return field_error(f, fmt::format("{} has no valid step", item));
    if (ec != std::errc() || step > f.hi)
      return field_error(f, fmt::format("step {} is out of range 1-{}", s, f.hi));
    stepped = true;
  }
  int lo = f.lo, hi = f.hi;
  if (base != "*") {
    auto dash = base.find('-');
    auto first = parse_value(f, base.substr(0, dash));
    if (!first) return std::move(first).take_error();
    lo = *first;
    hi = stepped ? f.hi : lo;
    if (dash != std::string_view::npos) {
      auto last = parse_value(f, base.substr(dash + 1));
      if (!last) return std::move(last).take_error();
      hi = *last;
      if (hi < lo) return field_error(f, fmt::format("{} runs backwards", item));
    }
  }
  // Values are bit positions directly, so each bitset needs more than hi positions.
  for (int v = lo; v <= hi; v += step) bits.set(static_cast<size_t>(v));
  return {};
}

template <size_t N>
Status parse_field(const FieldSpec& f, std::string_view text, std::bitset<N>& bits) {
  if (text == "?") text = "*";
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (auto st = parse_item(f, item, bits); !st) return st;
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The longest a month can be in any year (February: 29).
unsigned longest_month(unsigned m) {
  // February counts 29 days so a 29th of February is accepted; the 30th of February or the 31st of
  // April is not.
  if (m == 2) return 29;
  return (m == 4 || m == 6 || m == 9 || m == 11) ? 30 : 31;
}

// Refuses expressions whose day-of-month and month bits never meet, such as day 31 in months 4, 6,
// 9 and 11 only; weekdays are not checked here.
bool some_date_matches(const CronExpression& c) {
  for (unsigned m = 1; m <= 12; ++m) {
    if (!c.months[m]) continue;
    for (unsigned d = 1; d <= longest_month(m); ++d)
      if (c.days_of_month[d]) return true;
  }
  return false;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so a leap day ends the year, then in 400-year eras of 146097 days. For
  // (1970, 1, 1): y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 =
  // 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

Civil civil_from_days(int64_t z) {
  // The inverse of days_from_civil; day 0 gives (1970, 1, 1).
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

unsigned weekday_of(int64_t days) {  // 0 = Sunday; 1970-01-01 was a Thursday
  // Adding 7 before the last modulo keeps negative day counts in range: day 0 gives 4 (Thursday),
  // day -1 gives 3.
  return static_cast<unsigned>(((days % 7) + 7 + 4) % 7);
}

long offset_at(std::time_t t) {
  std::tm lt{};
  localtime_r(&t, &lt);
  // tm_gmtoff is the offset east of UTC in seconds, so local wall time is UTC plus the offset.
  return lt.tm_gmtoff;
}

// The local wall time `naive` (seconds since 1970 as if the zone were UTC) as an instant: its
// first occurrence, or the end of the gap when a daylight saving change skips it.
std::time_t resolve_local(int64_t naive) {
  // Offsets a day either side bracket one change near `naive`. Each gives a candidate naive -
  // offset that holds only if the zone has that offset then; in a repeated hour both hold and the
  // earlier wins.
  const long before = offset_at(static_cast<std::time_t>(naive - 86400));
  const long after = offset_at(static_cast<std::time_t>(naive + 86400));
  std::optional<std::time_t> best;
  for (long off : {before, after}) {
    auto t = static_cast<std::time_t>(naive - off);
    if (offset_at(t) == off && (!best || t < *best)) best = t;
  }
  if (best) return *best;
  // Skipped: the switch lies in (lo, hi]; find its first second.
  auto lo = static_cast<std::time_t>(naive - std::max(before, after));
  auto hi = static_cast<std::time_t>(naive - std::min(before, after));
  const long old_offset = offset_at(lo);
  while (hi - lo > 1) {
    std::time_t mid = lo + (hi - lo) / 2;
    (offset_at(mid) == old_offset ? lo : hi) = mid;
  }
  return hi;
}

}  // namespace

Result<CronExpression> parse_cron_expression(std::string_view text) {
  auto fields = split_blanks(text);
  if (fields.size() != 6) {
    return invalid(fmt::format(
        "expected 6 fields (seconds minutes hours day-of-month month day-of-week), found {}",
        fields.size()));
  }
  CronExpression c;
  // Each field is parsed only if all earlier ones succeeded, so the error names the first bad
  // field.
  Status st = parse_field(kFields[0], fields[0], c.seconds);
  if (st) st = parse_field(kFields[1], fields[1], c.minutes);
  if (st) st = parse_field(kFields[2], fields[2], c.hours);
  if (st) st = parse_field(kFields[3], fields[3], c.days_of_month);
  if (st) st = parse_field(kFields[4], fields[4], c.months);
  if (st) st = parse_field(kFields[5], fields[5], c.days_of_week);
  if (!st) return std::move(st).take_error();
  if (!some_date_matches(c)) return invalid("no date matches its day of month and month");
  return c;
}

std::optional<std::time_t> next_fire_time(const CronExpression& c, std::time_t after) {
  std::tm lt{};
  localtime_r(&after, &lt);
  const int64_t start_day = days_from_civil(lt.tm_year + 1900, static_cast<unsigned>(lt.tm_mon + 1),
                                            static_cast<unsigned>(lt.tm_mday));
  // One second past `after` in its local day, so only later times are tried; after 23:59:59 it is
  // 86400 and the hour loop skips the start day.
  const int start_tod = lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec + 1;  // may be 86400
  // The Gregorian calendar, weekdays included, repeats every 146097 days, so a span of 400 * 366
  // days finds any date that can match, else none.
  constexpr int64_t kSearchDays = 400 * 366;
  for (int64_t day = start_day; day <= start_day + kSearchDays; ++day) {
    Civil civil = civil_from_days(day);
    if (!c.months[civil.m] || !c.days_of_month[civil.d] || !c.days_of_week[weekday_of(day)])
      continue;
    const int from = day == start_day ? start_tod : 0;
    for (int h = from / 3600; h < 24; ++h) {
      if (!c.hours[static_cast<size_t>(h)]) continue;
      for (int mi = 0; mi < 60; ++mi) {
        if (!c.minutes[static_cast<size_t>(mi)] || h * 3600 + mi * 60 + 59 < from) continue;
        for (int s = 0; s < 60; ++s) {
          const int tod = h * 3600 + mi * 60 + s;
          if (!c.seconds[static_cast<size_t>(s)] || tod < from) continue;
          // day * 86400 + tod is the wall time counted as if in UTC; near a clock change the
          // resolved instant can fall at or before `after`, hence the check.
          std::time_t t = resolve_local(day * 86400 + tod);
          if (t > after) return t;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace qo
