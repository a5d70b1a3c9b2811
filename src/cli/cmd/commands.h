// The command handlers the dispatcher routes to, one family per source file.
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

// issue (issue.cpp, issue_list.cpp)
CliResult cmd_issue_create(const Args& args, const fs::path& root);
CliResult cmd_issue_list(const Args& args, const fs::path& root);
CliResult cmd_issue_view(const Args& args, const fs::path& root);
CliResult cmd_issue_comment(const Args& args, const fs::path& root);
CliResult cmd_issue_assign(const Args& args, const fs::path& root);
CliResult cmd_issue_label(const Args& args, const fs::path& root);
CliResult cmd_issue_edit(const Args& args, const fs::path& root);
CliResult cmd_issue_set_state(const Args& args, const fs::path& root, std::string_view state);
// The help text of an issue verb, or nothing for a word that is not one.
std::optional<std::string_view> issue_verb_help(std::string_view word);

// task (task.cpp)
CliResult cmd_task_create(const Args& args, const fs::path& root);
CliResult cmd_task_list(const Args& args, const fs::path& root);
CliResult cmd_task_move(const Args& args, const fs::path& root);
CliResult cmd_task_done(const Args& args, const fs::path& root);

// label and milestone (label.cpp, milestone.cpp): every argument is parsed, the verb is the
// first positional word.
CliResult cmd_label_list(const Args& args, const fs::path& root);
CliResult cmd_label_create(const Args& args, const fs::path& root);
CliResult cmd_label_edit(const Args& args, const fs::path& root);
CliResult cmd_milestone_list(const Args& args, const fs::path& root);
CliResult cmd_milestone_create(const Args& args, const fs::path& root);
CliResult cmd_milestone_edit(const Args& args, const fs::path& root);

// wiki (wiki.cpp)
CliResult cmd_wiki_get(const Args& args, const fs::path& root, const std::string& path);
CliResult cmd_wiki_put(const Args& args, const fs::path& root, const std::string& path,
                       const std::string& source);
CliResult cmd_wiki_list(const Args& args, const fs::path& root);

// ci (ci.cpp)
CliResult cmd_ci_run(const Args& args, const fs::path& root, const std::optional<std::string>& pr);
CliResult cmd_ci_list(const Args& args, const fs::path& root);
CliResult cmd_ci_view(const Args& args, const fs::path& root, const std::string& run);
CliResult cmd_ci_log(const Args& args, const fs::path& root, const std::vector<std::string>& words);
CliResult cmd_ci_rerun(const Args& args, const fs::path& root);
CliResult cmd_ci_cancel(const Args& args, const fs::path& root);
std::optional<std::string_view> ci_verb_help(std::string_view word);

// release (release.cpp)
CliResult cmd_release_create(const Args& args, const fs::path& root);
CliResult cmd_release_list(const Args& args, const fs::path& root);
CliResult cmd_release_view(const Args& args, const fs::path& root, const std::string& version);
CliResult cmd_release_install(const Args& args, const fs::path& root);

// pr and merge parse their own arguments (pr.cpp, merge.cpp).
CliResult cmd_pr(const std::vector<std::string>& args, const fs::path& root);
CliResult cmd_merge(const std::vector<std::string>& args, const fs::path& root);
std::optional<std::string_view> pr_verb_help(std::string_view word);

// init, spec and skill read their raw arguments (init.cpp, spec.cpp, skill.cpp).
CliResult cmd_init(const std::vector<std::string>& args);
CliResult cmd_spec(const std::vector<std::string>& args);
CliResult cmd_skill(const std::vector<std::string>& args);

}  // namespace kelvo
