// Scratch worktrees for release builds and pinned installs.
#include "workflow/release_worktree.h"

#include "sys/temp_name.h"
#include "workflow/git.h"

namespace kelvo {

namespace fs = std::filesystem;

Result<bool, CliError> git_quiet_ok(const fs::path& dir, const std::vector<std::string>& args,
                                    std::string_view label) {
  std::vector<std::string> with_dir = {"-C", dir.string()};
  with_dir.insert(with_dir.end(), args.begin(), args.end());
  auto run = run_git({}, with_dir);
  if (!run) {
    if (git_missing(run.error())) return false;
    return forward_error(std::move(run));
  }
  if (run->success()) return true;
  if (git_out_of_memory(run->err)) return Err<CliError>{git_failure(label, run->err)};
  return false;
}

Result<bool, CliError> git_accepts_revision(const fs::path& repo, std::string_view rev) {
  if (rev.empty() || rev.front() == '-') return false;
  return git_quiet_ok(repo, {"rev-parse", "--verify", "--end-of-options", std::string(rev)},
                      "git rev-parse");
}

Result<std::optional<Scratch>, CliError> add_release_worktree(const fs::path& repo,
                                                              std::string_view revision,
                                                              std::string_view tag) {
  auto accepted = git_accepts_revision(repo, revision);
  if (!accepted) return forward_error(std::move(accepted));
  if (!*accepted) return std::optional<Scratch>();
  Scratch worktree;
  const NameOf name_of = [tag](uint64_t n) { return release_checkout_path(tag, n); };
  if (!worktree.make_worktree_dir(repo, TempKind::ReleaseBuild, name_of)) {
    return std::optional<Scratch>();
  }
  auto added = worktree.add_worktree(revision);
  if (!added) {
    if (git_missing(added.error())) return std::optional<Scratch>();
    return forward_error(std::move(added));
  }
  if (!added->success()) {
    if (git_out_of_memory(added->err))
      return Err<CliError>{git_failure("git worktree", added->err)};
    return std::optional<Scratch>();
  }
  return std::optional<Scratch>(std::move(worktree));
}

}  // namespace kelvo
