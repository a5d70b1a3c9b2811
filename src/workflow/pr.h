// The pr command, which parses its own arguments and routes its verbs, and the hints their
// usage errors carry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/cli_error.h"

namespace kelvo {

namespace fs = std::filesystem;

CliResult cmd_pr(const std::vector<std::string>& args, const fs::path& root);

// A usage error with " (try: kelvo pr <verb> --help)" added, unless it holds "(try:" already.
// Other kinds pass unchanged.
CliError pr_verb_usage_error(CliError error, std::string_view verb);
// The same with " (try: kelvo pr -h)".
CliError pr_usage_error(CliError error);

CliResult cmd_pr_list(const Args& args, const fs::path& root, bool json,
                      const std::optional<std::string>& jq);
CliResult cmd_pr_close(const std::vector<std::string>& positional, const fs::path& root, bool json,
                       const std::optional<std::string>& jq);

}  // namespace kelvo
