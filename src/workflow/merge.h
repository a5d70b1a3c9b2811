// The merge command: the full merge gate over a pull request imported from a folder, a zip
// file or a branch.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/cli_error.h"

namespace kelvo {

// The gate over `source`, the folder, zip file or branch the one positional word names.
CliResult cmd_merge(const Args& args, const std::filesystem::path& root, const std::string& source);

}  // namespace kelvo
