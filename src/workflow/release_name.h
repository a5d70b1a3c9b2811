// Release names: the check every version word and release file stem passes, and the name a
// notes file goes by in messages.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli_error.h"

namespace kelvo {

// The version clipped to one line of at most 120 characters, refused when it is empty, "." or
// "..", or begins with "-" (a usage error), or when it could leave releases/: a root, a leading
// "./", a ".." component or a backslash ("{}: escapes releases").
Result<std::string, CliError> check_release_name(std::string_view word);

// A notes path as messages name it: its last component when that is a plain name, else the
// whole path clipped to 120 characters.
std::string display_file_name(std::string_view path);

}  // namespace kelvo
