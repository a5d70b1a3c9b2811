// The system's wall clock, the time that timestamps tell.
#pragma once

#include <cstdint>
#include <optional>

namespace kelvo {

// A moment as seconds since 1970-01-01 UTC (negative before) and the nanoseconds after them.
struct WallTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;  // 0 to 999999999
};

// Now; none when the clock cannot be read.
std::optional<WallTime> read_wall_clock();

}  // namespace kelvo
