// What the issue verbs and the issue list share: loading an issue and its comments, turning
// a reference into an id, the issue index, the issue view and the report after a change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/cli_error.h"
#include "core/json_views.h"
#include "core/numbering.h"
#include "core/records.h"
#include "sys/dir_list.h"

namespace kelvo {

namespace fs = std::filesystem;

struct LoadedIssue {
  Issue issue;
  std::string body;
};

CliValue<LoadedIssue> load_issue(const fs::path& root, std::string_view id);

// Every comment file of the issue, ordered by (created, id); none when there is no comments
// directory, "comments: io error" when it is there but cannot be opened. The first broken file
// fails the whole load.
CliValue<std::vector<CommentEntry>> load_issue_comments(const fs::path& root, std::string_view id);

// A number, "#" and a number, or an id, as typed, to the id it names. When a number was
// resolved through the issue index, the index is handed to `index_used` (if given), for a
// caller that needs it again before anything is written.
CliValue<std::string> resolve_issue_ref(const fs::path& root, std::string_view text,
                                        std::optional<NumberMap>* index_used = nullptr);

// The issue numbers of the data root; empty when there is no issues directory.
CliValue<NumberMap> load_issue_index(const fs::path& root);

// Prints the issue as JSON (through jq with --jq) with its number and comment count.
CliResult show_issue_after_change(const Args& args, const fs::path& root,
                                  const LoadedIssue& loaded);

IssueView issue_view(const Issue& issue, std::string_view body, uint64_t number, uint64_t comments);

// The single positional word of a verb that names an issue.
CliValue<std::string> require_issue_arg(const std::vector<std::string>& positional,
                                        std::string_view verb);

// Comment loading from a listing the caller opened, each file's bytes read by `read_file`
// from its name; the issue list passes a faster reader.
CliValue<std::vector<CommentEntry>> load_comments_from(
    DirReader& dir,
    const std::function<CoreResult<std::string>(const std::string& name)>& read_file);

}  // namespace kelvo
