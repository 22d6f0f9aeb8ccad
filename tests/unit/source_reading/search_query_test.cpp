#include "source_reading/search_query.h"

#include <gtest/gtest.h>

namespace qo {
namespace {

struct QueryCase {
  const char* name;
  SearchFilterFields fields;
  const char* expected;  // wire text of the criteria
  bool utf8;
};

TEST(SearchQuery, BuildsTheWireTextFromTheFilters) {
  const QueryCase cases[] = {
      {"nothing", {}, "ALL", false},
      {"dates",
       {true, "2024-03-05", "2024-12-31", "", "", ""},
       "ALL SINCE 05-Mar-2024 BEFORE 31-Dec-2024",
       false},
      {"dates off", {false, "2024-03-05", "2024-12-31", "", "", ""}, "ALL", false},
      // The export takes in the TO date's day: BEFORE the day after, across a month's, a leap
      // year's and a year's end; past 9999 no day is left out.
      {"through TO",
       {true, "2024-03-05", "2024-03-05", "", "", "", ToDay::Included},
       "ALL SINCE 05-Mar-2024 BEFORE 06-Mar-2024",
       false},
      {"through the leap day",
       {true, {}, "2024-02-29", "", "", "", ToDay::Included},
       "ALL BEFORE 01-Mar-2024",
       false},
      {"through the year's end",
       {true, {}, "2023-12-31", "", "", "", ToDay::Included},
       "ALL BEFORE 01-Jan-2024",
       false},
      {"through the last day there is",
       {true, {}, "9999-12-31", "", "", "", ToDay::Included},
       "ALL",
       false},
      {"impossible day left out",
       {true, "2024-02-30", "2024-2-3", "", "", ""},
       "ALL BEFORE 03-Feb-2024",
       false},
      {"garbage dates left out", {true, "05/03/2024", "2024-03-05x", "", "", ""}, "ALL", false},
      {"empty date text", {true, "", std::nullopt, "", "", ""}, "ALL", false},
      {"texts trimmed",
       {false, {}, {}, "  bob@example.org ", "\tann", " Report "},
       "ALL FROM \"bob@example.org\" TO \"ann\" SUBJECT \"Report\"",
       false},
      {"blank texts add nothing", {false, {}, {}, "   ", "", "\t"}, "ALL", false},
      {"quotes and backslashes escaped",
       {false, {}, {}, "a\"b\\c", "", ""},
       "ALL FROM \"a\\\"b\\\\c\"",
       false},
      {"non-ASCII goes as a literal",
       {false, {}, {}, "", "", "Grüße"},
       "CHARSET UTF-8 ALL SUBJECT {7}\r\nGrüße",
       true},
  };
  for (const auto& c : cases) {
    auto q = build_search_query(c.fields);
    ASSERT_TRUE(q.ok()) << c.name;
    EXPECT_EQ(query_text(*q), c.expected) << c.name;
    EXPECT_EQ(q->utf8, c.utf8) << c.name;
  }
}

// A FROM date after the TO date is a range no message is in: refused, however the TO day ends,
// rather than run to find nothing. A one-day range and a range with one date that does not parse
// still go.
TEST(SearchQuery, RefusesAFromDateLaterThanTheToDate) {
  for (ToDay to_day : {ToDay::Excluded, ToDay::Included}) {
    auto refused = build_search_query({true, "2024-03-06", "2024-03-05", "", "", "", to_day});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The FROM date 2024-03-06 is later than the TO date 2024-03-05");
    EXPECT_TRUE(build_search_query({true, "2024-03-05", "2024-03-05", "", "", "", to_day}).ok());
    EXPECT_TRUE(build_search_query({true, "2024-03-06", "2024-02-30", "", "", "", to_day}).ok());
    EXPECT_TRUE(build_search_query({false, "2024-03-06", "2024-03-05", "", "", "", to_day}).ok());
  }
}

TEST(SearchQuery, RefusesLineBreaksAndNulInsideSearchTexts) {
  for (std::string bad : {std::string("a\r\nb"), std::string("a\nUID 1"), std::string("x\ry"),
                          std::string("nul\0byte", 8)}) {
    SearchFilterFields f;
    f.search_subject = bad;
    auto q = build_search_query(f);
    ASSERT_FALSE(q.ok()) << bad;
    EXPECT_NE(q.error().find("SUBJECT"), std::string::npos);
  }
  // A line break only at the edges is trimmed away.
  SearchFilterFields edge;
  edge.search_from = "bob\r\n";
  ASSERT_TRUE(build_search_query(edge).ok());
}

TEST(SearchQuery, DeltaSinceIsOneDayBeforeTheRecordedUtcDay) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-05T23:30:00Z", "ALL SINCE 04-Mar-2024"},
      {"2024-03-06T00:30:00+02:00", "ALL SINCE 04-Mar-2024"},  // 22:30 UTC on the 5th
      {"2024-03-01T00:00:00Z", "ALL SINCE 29-Feb-2024"},
      {"2024-01-01T12:00:00Z", "ALL SINCE 31-Dec-2023"},
  };
  for (const auto& [stamp, expected] : cases) {
    auto q = build_search_query({});
    ASSERT_TRUE(q.ok());
    auto when = parse_rfc3339(stamp);
    ASSERT_TRUE(when.ok()) << stamp;
    add_delta_since(*q, *when);
    EXPECT_EQ(query_text(*q), expected) << stamp;
  }
}

TEST(SearchQuery, DateRangeAndDeltaBothApply) {
  auto q = build_search_query({true, "2024-01-10", std::nullopt, "", "", ""});
  ASSERT_TRUE(q.ok());
  add_delta_since(*q, *parse_rfc3339("2024-06-02T08:00:00Z"));
  EXPECT_EQ(query_text(*q), "ALL SINCE 10-Jan-2024 SINCE 01-Jun-2024");
}

TEST(SearchQuery, DeltaStartsAfterTheLastUidOnlyUnderTheSameUidValidity) {
  const UtcDateTime day = *parse_rfc3339("2024-03-05T10:00:00Z");
  struct Case {
    const char* name;
    FolderSyncState entry;
    std::optional<uint32_t> uid_validity_now;
    const char* expected;
    std::vector<uint32_t> found, kept;  // what the server answered, what the run takes
  };
  const Case cases[] = {
      {"same UIDVALIDITY", {day, 41u, 7u}, 7u, "ALL UID 42:*", {42, 50}, {42, 50}},
      // "n:*" also answers the highest UID when it lies below n.
      {"nothing new", {day, 41u, 7u}, 7u, "ALL UID 42:*", {41}, {}},
      {"highest possible UID",
       {day, 4294967295u, 7u},
       7u,
       "ALL UID 4294967295:*",
       {4294967295u},
       {}},
      {"folder made anew", {day, 41u, 7u}, 8u, "ALL SINCE 04-Mar-2024", {3, 41}, {3, 41}},
      {"no UID recorded", {day, std::nullopt, 7u}, 7u, "ALL SINCE 04-Mar-2024", {1}, {1}},
      {"no UIDVALIDITY recorded", {day, 41u, std::nullopt}, 7u, "ALL SINCE 04-Mar-2024", {1}, {1}},
      {"server tells none now", {day, 41u, 7u}, std::nullopt, "ALL SINCE 04-Mar-2024", {1}, {1}},
  };
  for (const auto& c : cases) {
    auto q = build_search_query({});
    ASSERT_TRUE(q.ok());
    DeltaStart start = delta_start(c.entry, c.uid_validity_now);
    add_delta(*q, start);
    EXPECT_EQ(query_text(*q), c.expected) << c.name;
    std::vector<uint32_t> uids = c.found;
    keep_uids_after(uids, start);
    EXPECT_EQ(uids, c.kept) << c.name;
  }
}

}  // namespace
}  // namespace qo
