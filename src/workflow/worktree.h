// The owner of one scratch worktree and the scratch files that go with it: whatever way a run
// ends, the worktree, its `git worktree` entry and the files are removed.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "workflow/git.h"

namespace kelvo {

namespace fs = std::filesystem;

class ScratchWorktree {
 public:
  // Owns `dir` (which the caller has named but not made) from now on; `repo` is the repository
  // the worktree belongs to.
  ScratchWorktree(fs::path repo, fs::path dir);
  ~ScratchWorktree();
  ScratchWorktree(ScratchWorktree&& other) noexcept;
  ScratchWorktree& operator=(ScratchWorktree&&) = delete;
  ScratchWorktree(const ScratchWorktree&) = delete;
  ScratchWorktree& operator=(const ScratchWorktree&) = delete;

  // A scratch file (or directory) removed with the worktree, before the worktree directory.
  void own(fs::path path);

  // Runs `git worktree add --detach <dir> <rev>` in the repository. "git: not found" when git
  // cannot be started; otherwise git's output, for the caller to judge.
  Result<GitOutput, CliError> add(std::string_view rev);

  // Removes everything now, each part tried whatever the others did, failures ignored:
  // `git worktree remove --force <dir>` in the repository, the owned files, the directory.
  // Only the first call does anything; the destructor calls it too.
  void remove();

  const fs::path& dir() const { return dir_; }
  // The directory as git is given it (invalid UTF-8 replaced).
  const std::string& dir_text() const { return dir_text_; }

 private:
  fs::path repo_;
  fs::path dir_;
  std::string dir_text_;
  std::vector<fs::path> owned_;
  bool live_ = true;
};

// Removes what merge gates and release commands whose process is gone left behind in the
// temporary directory: the scratch worktrees of this repository under the gates' names
// (kelvo-pr-<pid>-<n>, kelvo-merge-wt-<pid>-<n>) and the release checkouts
// (kelvo-rel-<pid>-<tag>-<n>), through git and from the disk, and the gates' patch files and
// extraction directories; before a gate's worktree of this repository goes, what its step
// still runs is stopped (gate_step_record.h). Only names whose process id no longer runs are
// touched, only entries of our own user, and no link is followed; a worktree that some
// repository still knows (another one's, or one git would not remove) is left alone. Never
// fails.
void remove_dead_gate_scratch(const fs::path& repo);

}  // namespace kelvo
