// Kanban task files: tasks/<id>.md, written line by line and read back through the entity
// pipeline, with an optional `issue:` link kept beside the record.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/cli_error.h"
#include "core/json_views.h"
#include "core/records.h"

namespace kelvo {

namespace fs = std::filesystem;

struct LoadedTask {
  Task task;
  std::string body;
  std::optional<std::string> issue;
};

// The clipped word when it is a canonical id, else the usage error "kelvo task <verb> <id>".
Result<std::string, CliError> require_task_id(std::string_view word, std::string_view verb);

// tasks/<id>.md with its body and link; prints the file's warnings once it has loaded.
Result<LoadedTask, CliError> load_task(const fs::path& root, std::string_view id);

// The first `issue:` line of the front matter that names something, as written there.
std::optional<std::string> task_issue_link(std::string_view text);

std::string render_task_file(const Task& task, const std::optional<std::string>& issue,
                             std::string_view body);

TaskView task_view(const Task& task, std::string_view body,
                   const std::optional<std::string>& issue);

// The `task` verbs.
CliResult cmd_task_create(const Args& args, const fs::path& root);
CliResult cmd_task_list(const Args& args, const fs::path& root);
CliResult cmd_task_move(const Args& args, const fs::path& root);
CliResult cmd_task_done(const Args& args, const fs::path& root);

}  // namespace kelvo
