// Commands whose handlers are not built yet; each fails with one plain line.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

// merge parses its own arguments.
CliResult cmd_merge(const std::vector<std::string>& args, const std::filesystem::path& root);

}  // namespace kelvo
