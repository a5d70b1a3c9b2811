// Reading a descriptor to its end with a byte cap, so that oversized input costs no more
// than the cap.
#pragma once

#include <cstddef>
#include <string>

namespace kelvo {

// Reads until end of file or until more than `cap` bytes are held (so at most cap + 1:
// the caller tells an oversized input by its size). False on a read error.
bool read_fd_capped(int fd, size_t cap, std::string& out);

}  // namespace kelvo
