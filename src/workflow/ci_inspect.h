// The ci verbs over the files a run leaves: list, view, log and cancel.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/cli_error.h"

namespace kelvo {

namespace fs = std::filesystem;

CliResult cmd_ci_list(const Args& args, const fs::path& root);
CliResult cmd_ci_view(const Args& args, const fs::path& root, const std::string& run);
CliResult cmd_ci_log(const Args& args, const fs::path& root, const std::vector<std::string>& words);
CliResult cmd_ci_cancel(const Args& args, const fs::path& root);

}  // namespace kelvo
