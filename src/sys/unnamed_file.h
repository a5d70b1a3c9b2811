// Files with no name: opened in a directory, written and read through their descriptor, and
// gone with the last descriptor, even when the process is killed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "sys/fd.h"
#include "sys/temp_name.h"

namespace kelvo {

// A new file without a name in `dir` (O_TMPFILE), open for reading and writing. Where the file
// system cannot make one, a file is made in `dir` at the first free one of the names
// `name_of` gives for the numbers of `kind` (make_fresh_file: a name already taken, a link
// included, is passed over) and its name is removed as soon as it is open. Not valid when
// neither works.
UniqueFd open_unnamed_file(const std::filesystem::path& dir, TempKind kind,
                           const std::function<std::string(uint64_t n)>& name_of);

}  // namespace kelvo
