// `issue list`: the filtered table or JSON list of the issues.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/cli_error.h"

namespace kelvo {

namespace fs = std::filesystem;

CliResult cmd_issue_list(const Args& args, const fs::path& root);

}  // namespace kelvo
