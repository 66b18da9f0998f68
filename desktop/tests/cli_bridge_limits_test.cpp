// The bridge's rate limit (a fixed window of 120 requests a minute, an off
// switch that neither counts nor resets) and its activity clock.
#include <gtest/gtest.h>

#include <chrono>

#include "desktop/cli_bridge/activity.hpp"
#include "desktop/cli_bridge/rate_limit.hpp"

namespace cli_bridge_limits_test {

namespace {
using namespace std::chrono_literals;
using desktop::cli_bridge::LastAccess;
using desktop::cli_bridge::SharedRateLimiter;
const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
}  // namespace

TEST(CliBridgeRateLimit, AFixedWindowOf120) {
  SharedRateLimiter limiter;
  for (int i = 0; i < 120; ++i) ASSERT_FALSE(limiter.check(t0 + std::chrono::milliseconds(i))) << i;
  EXPECT_TRUE(limiter.check(t0 + 1s));
  // Refusals do not count, and the window runs from its first request.
  EXPECT_TRUE(limiter.check(t0 + 59999ms));
  EXPECT_FALSE(limiter.check(t0 + 60s));
  for (int i = 1; i < 120; ++i) ASSERT_FALSE(limiter.check(t0 + 61s));
  EXPECT_TRUE(limiter.check(t0 + 61s));
  // A clock behind the window's start counts as no time passed.
  EXPECT_TRUE(limiter.check(t0));
}

TEST(CliBridgeRateLimit, TheOffSwitchBypassesWithoutCountingOrResetting) {
  SharedRateLimiter limiter;
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(limiter.check(t0));
  limiter.set_off(true);
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(limiter.check(t0 + 1s));
  limiter.set_off(false);
  // The old window goes on where it stood: 20 more, then refused.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(limiter.check(t0 + 2s)) << i;
  EXPECT_TRUE(limiter.check(t0 + 2s));
}

TEST(CliBridgeRateLimit, ABrokenLimiterRefusesUnlessSwitchedOff) {
  SharedRateLimiter limiter;
  EXPECT_FALSE(limiter.check(t0));
  limiter.mark_broken();
  EXPECT_TRUE(limiter.check(t0));
  EXPECT_TRUE(limiter.check(t0 + 120s));
  limiter.set_off(true);
  EXPECT_FALSE(limiter.check(t0 + 121s));
}

TEST(CliBridgeActivity, WholeSecondsSinceTheLastRecord) {
  LastAccess last;
  EXPECT_EQ(last.elapsed_secs(t0), std::nullopt);
  last.record(t0);
  EXPECT_EQ(last.elapsed_secs(t0), 0u);
  EXPECT_EQ(last.elapsed_secs(t0 + 2900ms), 2u);
  EXPECT_EQ(last.elapsed_secs(t0 - 5s), 0u);
  last.clear();
  EXPECT_EQ(last.elapsed_secs(t0 + 3s), std::nullopt);
}

}  // namespace cli_bridge_limits_test
