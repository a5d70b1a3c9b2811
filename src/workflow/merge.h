// The merge command: the full merge gate over a pull request imported from a folder, a zip
// file or a branch.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

// merge has no verb and parses its own arguments.
CliResult cmd_merge(const std::vector<std::string>& args, const std::filesystem::path& root);

}  // namespace kelvo
