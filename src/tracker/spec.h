// `spec`: the format document, printed or written into the project; reads its raw arguments.
#pragma once

#include <string>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

CliResult cmd_spec(const std::vector<std::string>& args);

}  // namespace kelvo
