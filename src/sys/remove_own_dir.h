// Removing a directory that an ended process of ours left behind, where a link or someone
// else's directory may stand at its name: nothing is followed, nothing of another user's is
// touched.
#pragma once

#include <string>

namespace kelvo {

// Removes the entry `name` of the open directory `parent_fd` with the files and links it
// holds, when it is a directory itself (a link there is left alone, never followed) that
// belongs to this process's user and holds no directory. Whether it is gone afterwards.
bool remove_own_flat_dir(int parent_fd, const std::string& name);

}  // namespace kelvo
