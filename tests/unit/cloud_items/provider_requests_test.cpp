#include "cloud_items/provider_requests.h"

#include <gtest/gtest.h>

namespace qo {
namespace {

using std::chrono::seconds;

// When a throttled (429) or unavailable (503) service is asked again: after the wait it names,
// in seconds or as an HTTP date, cut to the longest wait, while retries and the sum of the waits
// last; never for another status or a reply that names no wait.
TEST(WaitBeforeRetry, FollowsRetryAfterWithinTheCaps) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // 06 Nov 1994 08:49:37 GMT
  struct Case {
    long status;
    std::string retry_after;
    int retried;
    int waited;
    std::optional<int> wait;  // seconds; none: no retry
  } cases[] = {
      {429, "5", 0, 0, 5},
      {503, " 0 ", 0, 0, 0},
      {429, "Sun, 06 Nov 1994 08:50:07 GMT", 0, 0, 30},
      {503, "Sunday, 06-Nov-94 08:50:07 GMT", 0, 0, 30},  // the obsolete forms too
      {429, "Sun Nov  6 08:50:07 1994", 0, 0, 30},
      {429, "Sun, 06 Nov 1994 08:00:00 GMT", 0, 0, 0},  // a date already past
      {429, "3600", 0, 0, 60},                         // cut to the longest wait
      {429, "99999999999999999999", 0, 0, 60},
      {429, "Sun, 06 Nov 2094 08:49:37 GMT", 0, 0, 60},
      {429, "5", 2, 100, 5},
      {429, "30", 2, 100, std::nullopt},  // past the total
      {429, "5", 3, 10, std::nullopt},    // no retry left
      {429, "", 0, 0, std::nullopt},      // no wait named
      {429, "soon", 0, 0, std::nullopt},
      {429, "-5", 0, 0, std::nullopt},
      {500, "5", 0, 0, std::nullopt},
      {401, "5", 0, 0, std::nullopt},
      {200, "5", 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " \"" + c.retry_after + "\" after " +
                 std::to_string(c.retried));
    http::Response reply;
    reply.status = c.status;
    reply.retry_after = c.retry_after;
    auto wait = wait_before_retry(reply, c.retried, seconds(c.waited), now);
    ASSERT_EQ(wait.has_value(), c.wait.has_value());
    if (wait) EXPECT_EQ(wait->count(), *c.wait);
  }
}

}  // namespace
}  // namespace qo
