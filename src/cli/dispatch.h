// Routes a command word and its arguments to the command's handler.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

CliResult dispatch_command(const std::string& command, const std::vector<std::string>& args,
                           const std::filesystem::path& root);

// Appends " (try: kelvo <command> <verb> --help)" to a usage error that holds no "(try:" yet;
// every other result passes unchanged.
CliResult with_hint(CliResult r, std::string_view command, std::string_view verb);

}  // namespace kelvo
