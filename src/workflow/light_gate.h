// The light merge gate of `pr merge`: checks in a scratch worktree that a stored patch still
// applies to its base, records the outcome, and recognises a patch that has already landed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

namespace fs = std::filesystem;

CliResult cmd_pr_merge(const std::vector<std::string>& positional, const fs::path& root, bool json,
                       const std::optional<std::string>& jq);

}  // namespace kelvo
