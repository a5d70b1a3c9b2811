// The `label` verbs: every argument is parsed, the verb is the first positional word.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/cli_error.h"

namespace kelvo {

namespace fs = std::filesystem;

CliResult cmd_label_list(const Args& args, const fs::path& root);
CliResult cmd_label_create(const Args& args, const fs::path& root);
CliResult cmd_label_edit(const Args& args, const fs::path& root);

}  // namespace kelvo
