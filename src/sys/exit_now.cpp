// Ending this process at once.
#include "sys/exit_now.h"

#include <cstdlib>

namespace kelvo {

void exit_now(int code) noexcept { std::_Exit(code); }

}  // namespace kelvo
