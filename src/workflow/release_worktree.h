// The quiet git runner of the release commands and their scratch worktree of a revision:
// the build runs the scripts committed at a version, a pinned cargo install builds the pin.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/scratch.h"

namespace kelvo {

// `git -C <dir> <args...>` with both outputs discarded: true exactly when git started and
// exited with status 0.
bool git_quiet_ok(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Whether `git rev-parse --verify --end-of-options <rev>` accepts the text in the repository.
// A text that begins with "-" is never a revision, whatever git would make of it.
bool git_accepts_revision(const std::filesystem::path& repo, std::string_view rev);

// A detached checkout of `revision` at the first free <temp>/kelvo-rel-<pid>-<tag>-<n>
// (release_checkout_path), owned by the result and removed with it; nothing when git does not
// know the revision or the checkout cannot be made.
std::optional<Scratch> add_release_worktree(const std::filesystem::path& repo,
                                            std::string_view revision, std::string_view tag);

}  // namespace kelvo
