#include "core/clock.h"

#include <gtest/gtest.h>
#include <time.h>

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
