// The `milestone` verbs: every argument is parsed, the verb is the first positional word.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/cli_error.h"

namespace kelvo {

namespace fs = std::filesystem;

CliResult cmd_milestone_list(const Args& args, const fs::path& root);
CliResult cmd_milestone_create(const Args& args, const fs::path& root);
CliResult cmd_milestone_edit(const Args& args, const fs::path& root);

}  // namespace kelvo
