// Timestamps: wall clock, a process-wide strictly increasing stamp, and the UTC text form.
#include "core/clock.h"

#include <limits>
#include <thread>

#include "sys/wall_clock.h"

namespace kelvo {

namespace {

constexpr uint64_t kMaxNs = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kNsPerSec = 1'000'000'000;

MonotonicStamp g_process_stamp;

void put_digits(char* out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

uint64_t MonotonicStamp::next(uint64_t wall_ns) {
  uint64_t last = last_.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t candidate = wall_ns > last ? wall_ns : (last == kMaxNs ? kMaxNs : last + 1);
    if (last_.compare_exchange_weak(last, candidate, std::memory_order_relaxed)) {
      return candidate;
    }
  }
}

uint64_t wall_clock_ns() {
  const std::optional<WallTime> now = read_wall_clock();
  if (!now || now->seconds < 0) return 0;
  const uint64_t secs = static_cast<uint64_t>(now->seconds);
  if (secs > kMaxNs / kNsPerSec) return kMaxNs;
  const uint64_t whole = secs * kNsPerSec;
  const uint64_t frac = static_cast<uint64_t>(now->nanoseconds);
  return whole > kMaxNs - frac ? kMaxNs : whole + frac;
}

std::string format_timestamp(uint64_t ns) {
  const uint64_t secs = ns / kNsPerSec;
  const uint64_t frac = ns % kNsPerSec;
  const uint64_t days = secs / 86400;
  const uint64_t sod = secs % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian, eras of 400 years).
  const uint64_t z = days + 719468;
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  char buf[30];
  put_digits(buf, year, 4);
  buf[4] = '-';
  put_digits(buf + 5, month, 2);
  buf[7] = '-';
  put_digits(buf + 8, day, 2);
  buf[10] = 'T';
  put_digits(buf + 11, sod / 3600, 2);
  buf[13] = ':';
  put_digits(buf + 14, sod / 60 % 60, 2);
  buf[16] = ':';
  put_digits(buf + 17, sod % 60, 2);
  buf[19] = '.';
  put_digits(buf + 20, frac, 9);
  buf[29] = 'Z';
  return std::string(buf, sizeof buf);
}

std::string now_timestamp() { return format_timestamp(g_process_stamp.next(wall_clock_ns())); }

uint64_t stamp_passed(MonotonicStamp& stamp, uint64_t (*wall)(),
                      std::chrono::steady_clock::time_point give_up) {
  const uint64_t taken = stamp.next(wall());
  // The clock ticks in nanoseconds here and this costs a reading or two; a coarser clock is
  // waited for up to its next tick.
  while (wall() <= taken && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  return taken;
}

std::string numbered_timestamp() {
  return format_timestamp(stamp_passed(g_process_stamp, &wall_clock_ns,
                                       std::chrono::steady_clock::now() + std::chrono::seconds(1)));
}

}  // namespace kelvo
