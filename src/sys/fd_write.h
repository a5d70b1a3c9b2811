// Writing a whole buffer to a descriptor, for the store's files and the standard streams alike.
#pragma once

#include <string_view>

namespace kelvo {

// Writes all of `bytes` to `fd`, writing again after a signal interrupts a write or a write
// takes part of the bytes. Returns 0 once everything is written, else the failing write's
// errno (EIO for a write that took nothing).
int write_all(int fd, std::string_view bytes);

}  // namespace kelvo
