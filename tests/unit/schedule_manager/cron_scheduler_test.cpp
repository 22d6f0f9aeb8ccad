#include "schedule_manager/cron_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "schedule_test_support.h"

namespace qo {
namespace {

using namespace std::chrono;
using test::at;

CronExpression cron(const char* text) {
  auto c = parse_cron_expression(text);
  EXPECT_TRUE(c.ok()) << c.error();
  return *c;
}

// A scheduler whose clock the test sets; the thread is never started.
class FakeClockScheduler : public ::testing::Test {
 protected:
  void SetUp() override { now_ = at("2025-05-05T10:00:30Z"); }
  size_t fire(std::time_t now) {
    now_ = now;
    auto due = scheduler_.take_due(now);
    for (auto& cb : due) cb();
    return due.size();
  }
  void add(const std::string& id, const char* expression, int* counter) {
    scheduler_.add(id, cron(expression), [counter] { ++*counter; });
  }

  test::ScopedTimeZone utc_{"UTC"};
  std::time_t now_ = 0;
  CronScheduler scheduler_{[this] { return system_clock::from_time_t(now_); }};
};

TEST_F(FakeClockScheduler, FiresOnceWhenDue) {
  int hourly = 0;
  add("hourly", "0 0 * * * *", &hourly);
  EXPECT_EQ(fire(at("2025-05-05T10:59:59Z")), 0u);
  EXPECT_EQ(fire(at("2025-05-05T11:00:00Z")), 1u);
  EXPECT_EQ(fire(at("2025-05-05T11:00:00Z")), 0u);
  EXPECT_EQ(fire(at("2025-05-05T11:30:00Z")), 0u);
  EXPECT_EQ(hourly, 1);
  EXPECT_EQ(scheduler_.next_time("hourly"), at("2025-05-05T12:00:00Z"));
}

TEST_F(FakeClockScheduler, WakingFromSuspendRunsMissedRunsOnce) {
  int hourly = 0, daily = 0;
  add("hourly", "0 0 * * * *", &hourly);
  add("daily", "0 0 9 * * *", &daily);
  // Suspended from 10:00:30 until two days later at 14:30: both registrations were missed many
  // times over; each fires once, and then at its next time after the wake.
  EXPECT_EQ(fire(at("2025-05-07T14:30:00Z")), 2u);
  EXPECT_EQ(hourly, 1);
  EXPECT_EQ(daily, 1);
  EXPECT_EQ(scheduler_.next_time("hourly"), at("2025-05-07T15:00:00Z"));
  EXPECT_EQ(scheduler_.next_time("daily"), at("2025-05-08T09:00:00Z"));
  EXPECT_EQ(fire(at("2025-05-07T14:30:01Z")), 0u);
}

TEST_F(FakeClockScheduler, ClockSetBackRecomputesInsteadOfWaiting) {
  int hourly = 0;
  add("hourly", "0 0 * * * *", &hourly);
  EXPECT_EQ(fire(at("2025-05-05T10:30:00Z")), 0u);
  // The clock goes back a day: the next run is the next hour of the new present, not tomorrow's.
  EXPECT_EQ(fire(at("2025-05-04T10:30:00Z")), 0u);
  EXPECT_EQ(scheduler_.next_time("hourly"), at("2025-05-04T11:00:00Z"));
  EXPECT_EQ(fire(at("2025-05-04T11:00:00Z")), 1u);
}

// A registration fires, then the clock goes back: by a correction (up to three hours) the times
// it has already fired for do not come again; further back, the new present counts.
TEST(CronSchedulerClockBack, CorrectionsDoNotRunAJobTwice) {
  struct Case {
    const char* expression;
    const char* fired;
    const char* set_back_to;
    const char* next;
  };
  const Case cases[] = {
      {"0 0 * * * *", "2025-05-05T11:00:00Z", "2025-05-05T10:59:59Z", "2025-05-05T12:00:00Z"},
      {"0 0 * * * *", "2025-05-05T11:00:00Z", "2025-05-05T08:00:00Z", "2025-05-05T12:00:00Z"},
      {"0 30 9 * * *", "2025-05-05T09:30:00Z", "2025-05-05T08:30:00Z", "2025-05-06T09:30:00Z"},
      // Fired late (on waking from a suspend): the times up to the firing count as run.
      {"0 0 * * * *", "2025-05-05T14:30:00Z", "2025-05-05T13:10:00Z", "2025-05-05T15:00:00Z"},
      {"0 0 * * * *", "2025-05-05T11:00:00Z", "2025-05-05T07:59:59Z", "2025-05-05T08:00:00Z"},
      {"0 30 9 * * *", "2025-05-05T09:30:00Z", "2025-05-04T12:00:00Z", "2025-05-05T09:30:00Z"},
  };
  test::ScopedTimeZone utc("UTC");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " fired at " + c.fired + ", set back to " +
                 c.set_back_to);
    std::time_t now = at("2025-05-05T07:00:00Z");
    CronScheduler scheduler([&] { return system_clock::from_time_t(now); });
    scheduler.add("job", cron(c.expression), [] {});
    ASSERT_EQ(scheduler.take_due(at(c.fired)).size(), 1u);
    EXPECT_TRUE(scheduler.take_due(at(c.set_back_to)).empty());
    EXPECT_EQ(scheduler.next_time("job"), at(c.next));
  }
}

// The system's time zone set to another while the program runs (TZ changed here, which the
// program reads as it reads the zone file): every next time follows the new zone from the next
// look at the clock on, without a restart; the old zone's hour no longer fires.
TEST(CronSchedulerTimeZone, AChangedZoneIsFollowedWithoutARestart) {
  struct Case {
    const char* expression;
    const char* new_zone;
    const char* changed_at;
    const char* old_zone_time;  // when it would have fired in the old zone
    const char* next;
  };
  const Case cases[] = {
      // Berlin to New York: 09:00 comes six hours later.
      {"0 0 9 * * *", "America/New_York", "2025-05-05T08:00:00+02:00", "2025-05-05T09:00:00+02:00",
       "2025-05-05T09:00:00-04:00"},
      // Berlin to Tokyo, where 09:00 of that day has passed: tomorrow's 09:00 in Tokyo.
      {"0 0 9 * * *", "Asia/Tokyo", "2025-05-05T08:00:00+02:00", "2025-05-05T09:00:00+02:00",
       "2025-05-06T09:00:00+09:00"},
      // In winter, Berlin to London: Monday's 01:30 an hour later.
      {"0 30 1 * * 1", "Europe/London", "2025-01-05T12:00:00+01:00", "2025-01-06T01:30:00+01:00",
       "2025-01-06T01:30:00+00:00"},
  };
  test::ScopedTimeZone berlin("Europe/Berlin");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + " to " + c.new_zone);
    int fired = 0;
    CronScheduler scheduler([&] { return system_clock::from_time_t(at(c.changed_at) - 60); });
    scheduler.add("job", cron(c.expression), [&] { ++fired; });
    EXPECT_TRUE(scheduler.take_due(at(c.changed_at) - 60).empty());
    {
      test::ScopedEnv zone("TZ", c.new_zone);
      EXPECT_TRUE(scheduler.take_due(at(c.changed_at)).empty());
      EXPECT_EQ(scheduler.next_time("job"), at(c.next));
      for (auto& cb : scheduler.take_due(at(c.old_zone_time))) cb();
      EXPECT_EQ(fired, 0);
      for (auto& cb : scheduler.take_due(at(c.next))) cb();
      EXPECT_EQ(fired, 1);
    }
    tzset();
  }
}

TEST_F(FakeClockScheduler, AddReplacesAndRemoveEndsARegistration) {
  int first = 0, second = 0, other = 0;
  add("job", "0 0 11 * * *", &first);
  add("job", "0 0 12 * * *", &second);
  add("other", "0 0 12 * * *", &other);
  EXPECT_EQ(scheduler_.ids(), (std::vector<std::string>{"job", "other"}));
  EXPECT_EQ(fire(at("2025-05-05T11:00:00Z")), 0u);
  EXPECT_TRUE(scheduler_.remove("other"));
  EXPECT_FALSE(scheduler_.remove("other"));
  EXPECT_EQ(fire(at("2025-05-05T12:00:00Z")), 1u);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(other, 0);
}

TEST(CronSchedulerThread, FiresOnTheRealClockAndStopsPromptly) {
  std::atomic<int> fired{0};
  // A long slice: the thread must still wake for the next second and for the shutdown.
  CronScheduler scheduler(system_clock::now, seconds(60));
  scheduler.start();
  scheduler.add("every-second", cron("* * * * * *"), [&] { ++fired; });
  EXPECT_TRUE(test::eventually([&] { return fired >= 2; }, seconds(10)));
  scheduler.remove("every-second");
  scheduler.add("yearly", cron("0 0 0 1 1 *"), [&] { ++fired; });
  auto begun = steady_clock::now();
  scheduler.shutdown();
  EXPECT_LT(steady_clock::now() - begun, seconds(5));
}

}  // namespace
}  // namespace qo
