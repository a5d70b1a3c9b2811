// The quiet git checks of the release commands and their scratch worktree of a revision:
// the build runs the scripts committed at a version, a pinned cargo install builds the pin.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "workflow/scratch.h"

namespace kelvo {

// `git -C <dir> <args...>`, its output unread: whether git started and exited with status 0.
// A git that is not there says no; one that could not answer is an error, "git: <cause>" when
// it could not be started, git_failure labelled `label` when it ran out of memory: taken for a
// "no", it would have the release built or pinned at another revision than git's answer.
Result<bool, CliError> git_quiet_ok(const std::filesystem::path& dir,
                                    const std::vector<std::string>& args, std::string_view label);

// Whether `git rev-parse --verify --end-of-options <rev>` accepts the text in the repository,
// as git_quiet_ok tells. A text that begins with "-" is never a revision, whatever git would
// make of it.
Result<bool, CliError> git_accepts_revision(const std::filesystem::path& repo,
                                            std::string_view rev);

// A detached checkout of `revision` at the first free <temp>/kelvo-rel-<pid>-<tag>-<n>
// (release_checkout_path), owned by the result and removed with it; nothing when git does not
// know the revision or the checkout cannot be made; an error when git could not answer.
Result<std::optional<Scratch>, CliError> add_release_worktree(const std::filesystem::path& repo,
                                                              std::string_view revision,
                                                              std::string_view tag);

}  // namespace kelvo
