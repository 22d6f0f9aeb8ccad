// Date-time text: reading any accepted form, writing 0, 3, 6 or 9 fraction digits.
#include "records/rfc3339.h"

#include <gtest/gtest.h>

namespace qo {
namespace {

// Each accepted form is turned into UTC: 01:30+02:00 on 1 March gives 23:30 on 29 February of leap
// year 2024, and -05:30 moves a last-evening-of-2023 time into 2024. A lowercase t or z, a space
// separator, and UTC in either case are read too.
TEST(Rfc3339, ReadsAcceptedFormsIntoUtc) {
  struct Case {
    const char* in;
    const char* utc;  // as written back
  };
  // Up to nine fraction digits are kept and written as 3, 6 or 9; a tenth digit is dropped, and an
  // all-zero fraction is written as none.
  const Case cases[] = {
      {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00+02:00", "2024-03-01T08:00:00Z"},
      {"2024-03-01T01:30:00+02:00", "2024-02-29T23:30:00Z"},
      {"2023-12-31T20:15:00-05:30", "2024-01-01T01:45:00Z"},
      {"2024-03-01t10:00:00z", "2024-03-01T10:00:00Z"},
      {"2024-03-01 10:00:00Z", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00UTC", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00utc", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00.5Z", "2024-03-01T10:00:00.500Z"},
      {"2024-03-01T10:00:00.123456Z", "2024-03-01T10:00:00.123456Z"},
      {"2024-03-01T10:00:00.1234567Z", "2024-03-01T10:00:00.123456700Z"},
      {"2024-03-01T10:00:00.1234567891Z", "2024-03-01T10:00:00.123456789Z"},
      {"2024-03-01T10:00:00.000Z", "2024-03-01T10:00:00Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.250Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error();
    EXPECT_EQ(format_rfc3339(*t), c.utc) << c.in;
  }
  EXPECT_EQ(*parse_rfc3339("2024-03-01 10:00:00Z"), *parse_rfc3339("2024-03-01T10:00:00Z"));
}

// Refused: no time or no offset, a one-digit month, impossible dates, hour 24, minute 60, an empty
// fraction, an offset without a colon or of 24 hours, trailing text, a wrong separator, and
// offsets pushing the instant past year 9999 or before year 1.
TEST(Rfc3339, RefusesMalformedText) {
  for (const char* in :
       {"", "2024-03-01", "2024-03-01T10:00:00", "2024-3-01T10:00:00Z", "2024-02-30T10:00:00Z",
        "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-03-01T24:00:00Z",
        "2024-03-01T10:60:00Z", "2024-03-01T10:00:00.Z", "2024-03-01T10:00:00+0200",
        "2024-03-01T10:00:00+24:00", "2024-03-01T10:00:00Z ", "2024-03-01X10:00:00Z",
        "2024-03-01T10:00:00 UTC", "9999-12-31T23:00:00-02:00", "0000-01-01T00:00:00+01:00"}) {
    auto t = parse_rfc3339(in);
    EXPECT_FALSE(t) << in;
    if (!t) {
      EXPECT_EQ(t.error().rfind("invalid date and time: ", 0), 0u) << t.error();
    }
  }
}

// The writer picks the fewest of 0, 3, 6 or 9 digits that shows the nanoseconds exactly: 120000 ns
// needs six (.000120), 1 ns all nine; each text must also read back to the same value.
TEST(Rfc3339, WritesTheFewestExactFractionDigits) {
  struct Case {
    uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "2024-03-01T10:00:00Z"},
      {500000000, "2024-03-01T10:00:00.500Z"},
      {1000000, "2024-03-01T10:00:00.001Z"},
      {1000, "2024-03-01T10:00:00.000001Z"},
      {120000, "2024-03-01T10:00:00.000120Z"},
      {1, "2024-03-01T10:00:00.000000001Z"},
      {999999999, "2024-03-01T10:00:00.999999999Z"},
  };
  UtcDateTime t = *parse_rfc3339("2024-03-01T10:00:00Z");
  for (const auto& c : cases) {
    t.nanos = c.nanos;
    EXPECT_EQ(format_rfc3339(t), c.text);
    EXPECT_EQ(*parse_rfc3339(c.text), t);
  }
}

// Converting to a system_clock time point and back must give now exactly and keep nanos below one
// second, also for a time a quarter second before the 1970 epoch, which must still sort before it.
TEST(Rfc3339, TimePointConversion) {
  const auto now = std::chrono::system_clock::now();
  const UtcDateTime t = UtcDateTime::from_time_point(now);
  EXPECT_EQ(t.to_time_point(), now);
  EXPECT_LT(t.nanos, 1000000000u);
  const UtcDateTime before = *parse_rfc3339("1969-12-31T23:59:59.75Z");
  EXPECT_EQ(UtcDateTime::from_time_point(before.to_time_point()), before);
  EXPECT_LT(before, *parse_rfc3339("1970-01-01T00:00:00Z"));
}

}  // namespace
}  // namespace qo
