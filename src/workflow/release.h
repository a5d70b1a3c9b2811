// The release verbs: create, list, view and install.
#pragma once

#include <filesystem>
#include <string>

#include "cli/args.h"
#include "cli/cli_error.h"

namespace kelvo {

namespace fs = std::filesystem;

CliResult cmd_release_create(const Args& args, const fs::path& root);
CliResult cmd_release_list(const Args& args, const fs::path& root);
CliResult cmd_release_view(const Args& args, const fs::path& root, const std::string& version);
CliResult cmd_release_install(const Args& args, const fs::path& root);

}  // namespace kelvo
