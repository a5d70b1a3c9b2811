// The store's clock: creation and update times as fixed-width UTC texts that sort in time
// order and never repeat within one process.
#pragma once

#include <atomic>
#include <chrono>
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

// The next stamp of `stamp` for the readings of `wall`, handed back only once `wall` reads past
// it, or once the steady clock reaches `give_up`: a clock that was set back, or a stamp this
// process took far ahead of it, cannot be waited out.
uint64_t stamp_passed(MonotonicStamp& stamp, uint64_t (*wall)(),
                      std::chrono::steady_clock::time_point give_up);

// The created time of a record that takes a number, for a create that holds its kind's turn
// from this call to its write: now_timestamp, handed back once the wall clock has passed it.
// Whichever process takes the next turn reads the clock after that, so the records of the
// kind sort in the order they were written, also when two creates would read the same time.
std::string numbered_timestamp();

}  // namespace kelvo
