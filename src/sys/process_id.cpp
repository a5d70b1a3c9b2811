// ProcessId held to the system's pid_t.
#include "sys/process_id.h"

#include <sys/types.h>

#include <type_traits>

namespace kelvo {

static_assert(std::is_same_v<ProcessId, pid_t>);

}  // namespace kelvo
