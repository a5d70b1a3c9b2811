// The ci verbs that run the step scripts: run and rerun.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/cli_error.h"

namespace kelvo {

namespace fs = std::filesystem;

CliResult cmd_ci_run(const Args& args, const fs::path& root, const std::optional<std::string>& pr);
CliResult cmd_ci_rerun(const Args& args, const fs::path& root);

}  // namespace kelvo
