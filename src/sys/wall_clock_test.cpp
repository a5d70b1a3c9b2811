#include "sys/wall_clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvo {
namespace {

int64_t system_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(WallClock, ReadsTheTimeThatTheSystemClockTells) {
  const int64_t before = system_clock_ns();
  const std::optional<WallTime> now = read_wall_clock();
  const int64_t after = system_clock_ns();
  ASSERT_TRUE(now);
  EXPECT_GE(now->nanoseconds, 0);
  EXPECT_LT(now->nanoseconds, 1'000'000'000);
  const int64_t ns = now->seconds * 1'000'000'000 + now->nanoseconds;
  EXPECT_LE(before, ns);
  EXPECT_LE(ns, after);
}

}  // namespace
}  // namespace kelvo
