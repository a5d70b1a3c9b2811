// The wall clock through clock_gettime(CLOCK_REALTIME).
#include "sys/wall_clock.h"

#include <time.h>

namespace kelvo {

std::optional<WallTime> read_wall_clock() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec)};
}

}  // namespace kelvo
