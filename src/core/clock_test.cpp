#include "core/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

TEST(Clock, FormatsFixedWidthUtc) {
  struct Case {
    uint64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000000Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {951782400ull * 1000000000, "2000-02-29T00:00:00.000000000Z"},
      {1709210096ull * 1000000000 + 120000000, "2024-02-29T12:34:56.120000000Z"},
      {4102444799ull * 1000000000 + 999999999, "2099-12-31T23:59:59.999999999Z"},
      {18446744073709551615ull, "2554-07-21T23:34:33.709551615Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.ns), c.text) << c.ns;
}

TEST(Clock, CalendarAgreesWithGmtime) {
  // Walk four centuries in steps that hit every month, leap days and century years.
  for (uint64_t secs = 0; secs < 18000000000ull; secs += 86400 * 7 + 3601) {
    time_t t = static_cast<time_t>(secs);
    tm parts{};
    ASSERT_NE(gmtime_r(&t, &parts), nullptr);
    char want[40];
    strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%S.000000000Z", &parts);
    ASSERT_EQ(format_timestamp(secs * 1000000000ull), want) << secs;
  }
}

TEST(Clock, StampNeverRepeatsWhenTheClockStandsStillOrGoesBack) {
  MonotonicStamp s;
  EXPECT_EQ(s.next(100), 100u);
  EXPECT_EQ(s.next(100), 101u);  // same reading
  EXPECT_EQ(s.next(50), 102u);   // clock set back
  EXPECT_EQ(s.next(500), 500u);  // clock moved on
  EXPECT_EQ(s.next(0), 501u);    // before the epoch reads as 0
  MonotonicStamp top;
  EXPECT_EQ(top.next(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(top.next(UINT64_MAX), UINT64_MAX);  // saturates rather than wrapping to 0
}

// A wall clock for the test: each reading advances it by the step of the table below, one
// per reading, and then stands still at the last.
const uint64_t* g_readings = nullptr;
size_t g_readings_left = 0;
uint64_t fake_wall() {
  const uint64_t now = *g_readings;
  if (g_readings_left > 1) {
    ++g_readings;
    --g_readings_left;
  }
  return now;
}

TEST(Clock, StampPassedWaitsUntilTheClockReadsPastTheStamp) {
  struct Case {
    const char* what;
    uint64_t last;                   // the stamp handed out before, 0 for none
    std::vector<uint64_t> readings;  // the wall clock's readings, in turn
    uint64_t stamp;                  // what comes back
    size_t readings_taken;           // how many readings it took
  };
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const Case cases[] = {
      {"the clock moved on at once", 0, {100, 101}, 100, 2},
      {"a coarse clock stands still for three readings", 0, {100, 100, 100, 100, 250}, 100, 5},
      {"a stamp after one of this process waits for the clock to pass it",
       100,
       {100, 100, 101, 102},
       101,
       4},
  };
  for (const Case& c : cases) {
    MonotonicStamp s;
    if (c.last != 0) {
      ASSERT_EQ(s.next(c.last), c.last);
    }
    g_readings = c.readings.data();
    g_readings_left = c.readings.size();
    EXPECT_EQ(stamp_passed(s, &fake_wall, far), c.stamp) << c.what;
    EXPECT_EQ(c.readings.size() - g_readings_left + 1, c.readings_taken) << c.what;
  }
}

TEST(Clock, StampPassedGivesUpOnAClockThatNeverPassesIt) {
  // Set back by a day after this process stamped: waiting would take the day.
  MonotonicStamp s;
  const uint64_t day = 86400ull * 1000000000;
  ASSERT_EQ(s.next(2 * day), 2 * day);
  const uint64_t readings[] = {day};
  g_readings = readings;
  g_readings_left = 1;
  EXPECT_EQ(
      stamp_passed(s, &fake_wall, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
      2 * day + 1);
}

TEST(Clock, NumberedTimestampIsPastWhenItComesBack) {
  for (int i = 0; i < 1000; ++i) {
    const std::string stamp = numbered_timestamp();
    EXPECT_LT(stamp, format_timestamp(wall_clock_ns()));
    EXPECT_LT(stamp, now_timestamp());
  }
}

TEST(Clock, NowIsStrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 5000;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&got, t] {
        got[t].reserve(kCalls);
        for (int i = 0; i < kCalls; ++i) got[t].push_back(now_timestamp());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& texts : got) {
    for (size_t i = 0; i < texts.size(); ++i) {
      ASSERT_EQ(texts[i].size(), 30u);
      ASSERT_EQ(texts[i][19], '.');
      ASSERT_EQ(texts[i].back(), 'Z');
      if (i > 0) {
        ASSERT_LT(texts[i - 1], texts[i]);
      }
      all.insert(texts[i]);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads} * kCalls);
  EXPECT_LT(*all.rbegin(), now_timestamp());
}

}  // namespace
}  // namespace kelvo
