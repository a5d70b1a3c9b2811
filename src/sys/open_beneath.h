// Opening a path beneath a directory in one call that the kernel keeps inside it, and the
// directory descriptors such walks start from.
#pragma once

#include <filesystem>

#include "sys/fd.h"

namespace kelvo {

// The directory `path` (a link to one followed) as a starting point for walks: the descriptor
// reads nothing itself (O_PATH). Not valid when it cannot be opened.
UniqueFd open_walk_root(const std::filesystem::path& path);

// Opens `rel` for reading, without blocking and never as a controlling terminal, resolved
// beneath `dir_fd` (openat2 with RESOLVE_BENEATH): links are followed while they stay beneath
// it, but no "..", absolute link, magic link or mount crossing leads out. Not valid whenever
// the kernel refuses or cannot tell (an old kernel, a filter that forbids the call, a rename
// racing the walk): the caller then decides by a check of its own.
UniqueFd open_beneath(int dir_fd, const char* rel);

}  // namespace kelvo
