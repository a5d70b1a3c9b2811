// The store's clock: creation and update times as fixed-width UTC texts that sort in time
// order and never repeat within one process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace kelvo {

// Hands out nanosecond counts that only grow: a reading at or before the last one handed out
// gives that one plus 1. Safe to share between threads; only one CAS'd word of state.
class MonotonicStamp {
 public:
  uint64_t next(uint64_t wall_ns);

 private:
  std::atomic<uint64_t> last_{0};
};

// Nanoseconds since the Unix epoch by the wall clock; 0 before the epoch, saturating at
// 2^64-1.
uint64_t wall_clock_ns();

// YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ for a nanosecond count since the epoch.
std::string format_timestamp(uint64_t ns);

// The next timestamp of this process: strictly greater than every one before it.
std::string now_timestamp();

}  // namespace kelvo
