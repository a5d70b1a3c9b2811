// Writing a whole buffer, or the whole of another file, to a descriptor, for the store's files
// and the standard streams alike.
#pragma once

#include <string_view>

namespace kelvo {

// Writes all of `bytes` to `fd`, writing again after a signal interrupts a write or a write
// takes part of the bytes. Returns 0 once everything is written, else the failing write's
// errno (EIO for a write that took nothing).
int write_all(int fd, std::string_view bytes);

// Writes the whole of the regular file open at `src`, from its start whatever its offset, to
// `dst`, in the kernel where it can. Returns 0 once everything is written, else the failing
// call's errno. The offset of `src` is left as it was.
int write_file_contents(int src, int dst);

}  // namespace kelvo
