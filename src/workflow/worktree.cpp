// Scratch worktrees: created through git, always removed through git and from the disk.
#include "workflow/worktree.h"

#include "core/text.h"
#include "sys/dir_lock.h"

namespace kelvo {

ScratchWorktree::ScratchWorktree(fs::path repo, fs::path dir)
    : repo_(std::move(repo)), dir_(std::move(dir)), dir_text_(utf8_lossy(dir_.native())) {}

ScratchWorktree::ScratchWorktree(ScratchWorktree&& other) noexcept
    : repo_(std::move(other.repo_)),
      dir_(std::move(other.dir_)),
      dir_text_(std::move(other.dir_text_)),
      owned_(std::move(other.owned_)),
      live_(other.live_) {
  other.live_ = false;
}

ScratchWorktree::~ScratchWorktree() { remove(); }

void ScratchWorktree::own(fs::path path) { owned_.push_back(std::move(path)); }

// git reads every registered worktree's files while it adds or removes one, and fails on an
// entry that another git is half-way through writing ("failed to read .../commondir"); so the
// gates of one repository take turns for these two commands (and only for them).
static Result<DirLock, LockError> take_worktree_turn(const fs::path& repo) {
  return DirLock::take(repo);
}

Result<GitOutput, CliError> ScratchWorktree::add(std::string_view rev) {
  auto turn = take_worktree_turn(repo_);
  if (!turn) return cli_error(path_label(repo_) + ": io error");
  return run_git(repo_, {"worktree", "add", "--detach", dir_text_, std::string(rev)});
}

void ScratchWorktree::remove() {
  if (!live_) return;
  live_ = false;
  // git forgets the worktree even when its directory is already gone; a failure here (git
  // missing, not a worktree yet) leaves only the directory, removed next.
  {
    // Without the turn (the lock refused) the removal is still tried: leaving the worktree
    // behind would be worse than a git that stumbles on another's half-written entry.
    auto turn = take_worktree_turn(repo_);
    (void)run_git(repo_, {"worktree", "remove", "--force", dir_text_});
  }
  std::error_code ec;
  for (const auto& p : owned_) fs::remove_all(p, ec);
  fs::remove_all(dir_, ec);
}

}  // namespace kelvo
