// The issue verbs other than `list`, and the help text of each issue verb.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/cli_error.h"

namespace kelvo {

namespace fs = std::filesystem;

CliResult cmd_issue_create(const Args& args, const fs::path& root);
CliResult cmd_issue_view(const Args& args, const fs::path& root);
CliResult cmd_issue_comment(const Args& args, const fs::path& root);
CliResult cmd_issue_assign(const Args& args, const fs::path& root);
CliResult cmd_issue_label(const Args& args, const fs::path& root);
CliResult cmd_issue_edit(const Args& args, const fs::path& root);
CliResult cmd_issue_set_state(const Args& args, const fs::path& root, std::string_view state);

}  // namespace kelvo
