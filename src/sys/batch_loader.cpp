// The worker count of the batch loader, and a worker's own descriptor table.
#include "sys/batch_loader.h"

#include <sched.h>

#include <thread>

namespace kelvo {

namespace {

constexpr unsigned kMaxWorkers = 8;
constexpr unsigned kUnknownWorkers = 4;

}  // namespace

unsigned worker_count(size_t n) {
  unsigned avail = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) avail = static_cast<unsigned>(CPU_COUNT(&set));
  if (avail == 0) avail = std::thread::hardware_concurrency();
  if (avail == 0) avail = kUnknownWorkers;
  avail = std::min(avail, kMaxWorkers);
  return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(avail, n)));
}

bool own_descriptor_table() { return ::unshare(CLONE_FILES) == 0; }

}  // namespace kelvo
