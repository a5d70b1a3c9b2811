// Files with no name: opened in a directory, written and read through their descriptor, and
// gone with the last descriptor, even when the process is killed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "sys/fd.h"

namespace kelvo {

// A new file without a name in `dir` (O_TMPFILE), open for reading and writing. Where the file
// system cannot make one, a file is created under the first of up to 16 fresh names from
// `next_name` that is free (a name already taken, a link included, is passed over) and its
// name removed as soon as it is open. Not valid when neither works.
UniqueFd open_unnamed_file(const std::filesystem::path& dir,
                           const std::function<std::string()>& next_name);

}  // namespace kelvo
