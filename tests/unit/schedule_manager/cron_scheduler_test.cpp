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
