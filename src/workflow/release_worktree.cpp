// Scratch worktrees for release builds and pinned installs.
#include "workflow/release_worktree.h"

#include <system_error>

#include "core/text.h"
#include "sys/process.h"
#include "sys/temp_name.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

// The version as a piece of one directory name: a "/" would nest the worktree in a directory
// that nobody removes, and a long multi-byte version would pass the 255-byte name limit and
// make the checkout fail, so the build would fall back to the working tree.
std::string name_tag(std::string_view tag) {
  constexpr size_t kMaxTagBytes = 100;
  std::string out;
  size_t i = 0;
  while (i < tag.size()) {
    const size_t start = i;
    next_codepoint(tag, i);
    if (i > kMaxTagBytes) break;
    for (size_t k = start; k < i; ++k) out += tag[k] == '/' ? '-' : tag[k];
  }
  return out;
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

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

std::optional<ScratchWorktree> add_release_worktree(const fs::path& repo, std::string_view revision,
                                                    std::string_view tag) {
  if (!git_accepts_revision(repo, revision)) return std::nullopt;
  const uint64_t n = next_temp_number(TempKind::ReleaseBuild);
  // Absolute, so that scripts started in the checkout find themselves by this path.
  std::error_code ec;
  fs::path path = temp_path(temp_name("kelvo-rel-", n, name_tag(tag)));
  fs::path absolute = fs::absolute(path, ec);
  if (!ec) path = std::move(absolute);
  remove_tree(path);
  ScratchWorktree worktree(repo, path);
  auto added = worktree.add(revision);
  if (!added.ok() || !added->success()) return std::nullopt;
  return worktree;
}

}  // namespace kelvo
