// Running the release build scripts.
#include "workflow/release_build.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "sys/containment.h"
#include "sys/dir_list.h"
#include "sys/process.h"
#include "sys/signal_defer.h"
#include "workflow/release_worktree.h"

namespace kelvo {

namespace fs = std::filesystem;

std::vector<fs::path> list_build_scripts(const fs::path& dir) {
  std::vector<std::string> names;
  auto reader = DirReader::open(dir);
  if (!reader.ok()) return {};
  DirEntry entry;
  while (true) {
    auto more = reader->next(entry);
    if (!more.ok() || !*more) break;
    if (entry.type == EntryType::File) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  std::vector<fs::path> scripts;
  scripts.reserve(names.size());
  for (const auto& name : names) scripts.push_back(dir / name);
  return scripts;
}

CliResult run_build_scripts(const std::vector<fs::path>& scripts, const fs::path& checkout,
                            std::string_view version, const fs::path& out) {
  // Nothing a script starts outlives the build: what is left is gone before this returns.
  Containment contain;
  for (const fs::path& script : scripts) {
    if (SignalDefer::pending())
      return cli_error("release " + std::string(version) + ": build failed");
    struct stat st;
    const bool executable = ::stat(script.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
    RunSpec spec;
    if (executable) {
      spec.argv = {script.string()};
    } else {
      spec.argv = {"sh", script.string()};
    }
    spec.cwd = checkout.string();
    spec.env = {{"VERSION", std::string(version)}, {"OUT", out.string()}};
    // Nobody reads what a build prints: to the null device, so that a build that prints
    // gigabytes costs no memory.
    spec.out = OutputSpec::discard();
    spec.err = OutputSpec::discard();
    auto run = contain.run(spec);
    if (!run.ok() || !run->status.success()) {
      return cli_error("release " + std::string(version) + ": build failed");
    }
  }
  return {};
}

CliResult build_release(const fs::path& root, std::string_view version) {
  if (!root.has_parent_path() || root.parent_path() == root) return {};
  const fs::path repo = root.parent_path();
  const fs::path out = repo / ".brelt" / "releases" / "out" / std::string(version);
  // A kill in the middle ends the build only once the checkout is gone again.
  const SignalDefer signals;
  // Removed on every way out, once the scripts have run or failed.
  const std::optional<ScratchWorktree> worktree = add_release_worktree(repo, version, version);
  const fs::path checkout = worktree ? worktree->dir() : repo;
  const std::vector<fs::path> scripts =
      list_build_scripts(checkout / ".brelt" / "releases" / "build");
  if (scripts.empty()) return {};
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return cli_error("release " + std::string(version) + ": build failed");
  return run_build_scripts(scripts, checkout, version, out);
}

}  // namespace kelvo
