// Desktop notifications against a notification service on a private session bus: shown in the
// order sent, never holding up the sender while the service is slow, and cut short at exit when
// the service does not answer at all.
#include "app_shell/gtk/desktop_notifier.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_notifications.h"

namespace qo {
namespace {

using namespace std::chrono_literals;
using test::ShownNotification;

constexpr char kApp[] = "Quorvane Ostrevan";

// Far below the session bus's own 25 s limit on a call, far above what the steps take.
constexpr auto kPrompt = 15s;

template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

TEST(DesktopNotifier, ShowsInOrderWithoutHoldingTheSenderAndEndsPromptlyAtExit) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  test::FakeNotificationService service(bus.address());
  ASSERT_TRUE(service.ok());
  TaskRunner tasks;
  DesktopNotifier notifier(tasks, kApp);

  ASSERT_TRUE(notifier.send("one", "1").ok());
  ASSERT_TRUE(notifier.send("two", "2").ok());
  ASSERT_TRUE(service.wait_for_shown(2, 60s));

  // A slow service: the sender goes on while the call waits, the next one queued behind it.
  service.hold();
  ASSERT_TRUE(notifier.send("three", "3").ok());
  ASSERT_TRUE(service.wait_for_shown(3, 60s));
  EXPECT_LT(timed([&] { ASSERT_TRUE(notifier.send("four", "4").ok()); }), kPrompt);
  EXPECT_EQ(service.shown().size(), 3u);
  service.release();
  ASSERT_TRUE(service.wait_for_shown(4, 60s));
  EXPECT_EQ(
      service.shown(),
      (std::vector<ShownNotification>{
          {kApp, "one", "1"}, {kApp, "two", "2"}, {kApp, "three", "3"}, {kApp, "four", "4"}}));

  // A service that never answers: the exit does not wait for the call, and drops what waits.
  service.hold();
  ASSERT_TRUE(notifier.send("five", "5").ok());
  ASSERT_TRUE(service.wait_for_shown(5, 60s));
  ASSERT_TRUE(notifier.send("six", "6").ok());
  EXPECT_LT(timed([&] {
              tasks.stop();
              tasks.join();
            }),
            kPrompt);
  EXPECT_EQ(tasks.running(), 0u);
  auto refused = notifier.send("seven", "7");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kApplicationClosing);
  EXPECT_EQ(service.shown().size(), 5u);
}

}  // namespace
}  // namespace qo
