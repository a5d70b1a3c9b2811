// The program's spine: global options, the fixed answers, the data root and the one place
// where a failed command is reported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

// Runs the command line (without the program name) and returns the exit code.
int run_cli(const std::vector<std::string>& argv);

// Opens closed standard descriptors on the null device and ignores SIGPIPE.
void prepare_process();

}  // namespace kelvo
