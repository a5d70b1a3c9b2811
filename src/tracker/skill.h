// `skill` (and `--skill`): the contract text; reads its raw arguments.
#pragma once

#include <string>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

CliResult cmd_skill(const std::vector<std::string>& args);

}  // namespace kelvo
