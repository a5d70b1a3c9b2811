// The notes of `release create`: read from a file or standard input, capped, UTF-8, ending in
// a line feed.
#pragma once

#include <string>
#include <string_view>

#include "cli/cli_error.h"

namespace kelvo {

// `source` is "-" for standard input, else a path taken from the working directory. Any file
// that can be read to its end serves, a named pipe included.
Result<std::string, CliError> read_release_notes(std::string_view source);

}  // namespace kelvo
