// The workflow command handlers the dispatcher routes to, until each family declares its own
// in its header as the tracker and the frame commands do.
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

// ci (ci.cpp)
CliResult cmd_ci_run(const Args& args, const fs::path& root, const std::optional<std::string>& pr);
CliResult cmd_ci_list(const Args& args, const fs::path& root);
CliResult cmd_ci_view(const Args& args, const fs::path& root, const std::string& run);
CliResult cmd_ci_log(const Args& args, const fs::path& root, const std::vector<std::string>& words);
CliResult cmd_ci_rerun(const Args& args, const fs::path& root);
CliResult cmd_ci_cancel(const Args& args, const fs::path& root);

// release (release.cpp)
CliResult cmd_release_create(const Args& args, const fs::path& root);
CliResult cmd_release_list(const Args& args, const fs::path& root);
CliResult cmd_release_view(const Args& args, const fs::path& root, const std::string& version);
CliResult cmd_release_install(const Args& args, const fs::path& root);

// pr and merge parse their own arguments (pr.cpp, merge.cpp).
CliResult cmd_pr(const std::vector<std::string>& args, const fs::path& root);
CliResult cmd_merge(const std::vector<std::string>& args, const fs::path& root);

}  // namespace kelvo
