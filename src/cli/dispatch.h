// Routes a command word and its arguments to the command's handler.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

CliResult dispatch_command(const std::string& command, const std::vector<std::string>& args,
                           const std::filesystem::path& root);

}  // namespace kelvo
