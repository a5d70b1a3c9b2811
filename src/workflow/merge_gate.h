// The pieces of the full merge gate that judge a patch in its scratch worktree: the guards
// against losing store files, the conflict report with its bounded excerpts, the gate's own
// run of the step scripts, and the scratch commit.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "core/error.h"
#include "core/records.h"
#include "workflow/ci_step.h"

namespace kelvo {

namespace fs = std::filesystem;

// The committer address of a scratch commit when git has no user.email configured.
inline constexpr std::string_view kFallbackEmail = "kelvo@localhost";

// At most 80 lines and 4000 bytes of `text`, with "...truncated" where something was left out;
// always ends in a line feed.
std::string excerpt_text(std::string_view text);

// The body of a conflict record: the files with their base and head versions and their hunks,
// or an excerpt of the whole patch when no file is named. `head` is the ref whose versions
// are shown, none for a patch that came without a branch. git's failure when it could not be
// asked for a head version (it could not start, or ran out of memory).
Result<std::string, CliError> conflict_report(const fs::path& repo, const fs::path& worktree,
                                              std::string_view base,
                                              const std::optional<std::string>& head,
                                              std::string_view patch,
                                              const std::vector<std::string>& files,
                                              std::string_view identity);

// The paths under ".brelt/" that the patch deletes: at most 8, each once, in patch order.
std::vector<std::string> store_deletions_in_patch(std::string_view patch);

// The paths that are plain relative paths under ".brelt/" and exist below `dir`, at most
// `limit` of them, in order.
std::vector<std::string> existing_store_paths(const std::vector<std::string>& paths,
                                              const fs::path& dir, size_t limit);

// The files that commit `rev` holds under `store_dir` (the store's path from the top of the
// repository, such as ".brelt") which the working tree of `worktree` no longer holds as `rev`
// has them: gone, now of another kind (a link, a directory, a file in place of a link), or
// reached through a link on the way. At most `limit` of them, in git's order. An error when
// git cannot list them.
Result<std::vector<std::string>, CliError> lost_store_files(const fs::path& worktree,
                                                            std::string_view rev,
                                                            std::string_view store_dir,
                                                            size_t limit);

// Runs <root>/ci/steps/* in name order in `worktree`, locally or in docker as `mode` says
// (gate_step_env), their output to the null device; the name of the first step that fails,
// none when all pass (or there are none); "ci steps: io error" when the steps directory is
// there but cannot be listed, "tmp: io error" when the record of the steps (gate_step_record.h)
// cannot name what is to start. Nothing the steps start is left when it returns.
Result<std::optional<std::string>, CliError> run_gate_steps(const fs::path& root,
                                                            const fs::path& worktree,
                                                            const StepEnv& mode);

// Stages everything in the worktree and commits it as "merge <id>" with hooks and attribute
// files switched off; the new commit id.
Result<std::string, CliError> scratch_commit(const fs::path& worktree, std::string_view id);

}  // namespace kelvo
