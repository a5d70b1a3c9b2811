// Scratch worktrees for release builds and pinned installs.
#include "workflow/release_worktree.h"

#include "sys/process.h"
#include "sys/temp_name.h"

namespace kelvo {

namespace fs = std::filesystem;

bool git_quiet_ok(const fs::path& dir, const std::vector<std::string>& args) {
  RunSpec spec;
  spec.argv = {"git", "-C", dir.string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.in = StdinSpec::inherit();
  spec.out = OutputSpec::discard();
  spec.err = OutputSpec::discard();
  auto run = run_process(spec);
  return run.ok() && run->status.success();
}

bool git_accepts_revision(const fs::path& repo, std::string_view rev) {
  if (rev.empty() || rev.front() == '-') return false;
  return git_quiet_ok(repo, {"rev-parse", "--verify", "--end-of-options", std::string(rev)});
}

std::optional<Scratch> add_release_worktree(const fs::path& repo, std::string_view revision,
                                            std::string_view tag) {
  if (!git_accepts_revision(repo, revision)) return std::nullopt;
  Scratch worktree;
  const NameOf name_of = [tag](uint64_t n) { return release_checkout_path(tag, n); };
  if (!worktree.make_worktree_dir(repo, TempKind::ReleaseBuild, name_of)) return std::nullopt;
  auto added = worktree.add_worktree(revision);
  if (!added.ok() || !added->success()) return std::nullopt;
  return worktree;
}

}  // namespace kelvo
