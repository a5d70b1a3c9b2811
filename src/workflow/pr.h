// The pr verbs create, diff, review, comment, close and list (merge is the light gate's); the
// routing table in app/ finds them and hints their usage errors.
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

// `words`: every argument of the command as given, from which each --issue is read again.
CliResult cmd_pr_create(const Args& args, const std::vector<std::string>& words,
                        const fs::path& root, bool json, const std::optional<std::string>& jq);
CliResult cmd_pr_diff(const std::vector<std::string>& positional, const fs::path& root);
// review and comment: `verb` names the one the user gave in its usage errors.
CliResult cmd_pr_review(std::string_view verb, const Args& args, const fs::path& root, bool json,
                        const std::optional<std::string>& jq);
CliResult cmd_pr_list(const Args& args, const fs::path& root, bool json,
                      const std::optional<std::string>& jq);
CliResult cmd_pr_close(const std::vector<std::string>& positional, const fs::path& root, bool json,
                       const std::optional<std::string>& jq);

}  // namespace kelvo
