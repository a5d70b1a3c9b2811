// The allocator's tuning through mallopt.
#include "sys/memory_tuning.h"

#include <malloc.h>

#include "sys/result.h"

namespace kelvo {

void grow_heaps_in_large_steps() {
  ignore_failure(mallopt(M_TOP_PAD, 16 << 20), "heaps that grow in small steps are only slower");
}

}  // namespace kelvo
