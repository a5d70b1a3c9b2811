// Running the release build scripts.
#include "workflow/release_build.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "core/store_io.h"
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

namespace {

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

}  // namespace

std::optional<fs::path> make_dir_inside_root(const fs::path& root, const fs::path& rel) {
  auto croot = canonical_root(root);
  if (!croot) return std::nullopt;
  fs::path dir = *croot;
  for (const fs::path& part : rel) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    const fs::path next = dir / part;
    // mkdir makes nothing through a link at its own name (that fails with EEXIST); where the
    // name leads is judged next, before anything is made below it.
    if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) return std::nullopt;
    std::optional<fs::path> resolved = canonical_of(next);
    std::error_code ec;
    if (!resolved || !path_contained(*resolved, *croot) || !fs::is_directory(*resolved, ec)) {
      return std::nullopt;
    }
    dir = std::move(*resolved);
  }
  return dir;
}

void remove_build_output(const fs::path& made) {
  // Only while the way to it is still the one checked before the build: a level that has
  // become a link since would lead the removal elsewhere. remove_all takes a link inside the
  // directory, or a link left in its place, away without following it.
  if (canonical_of(made.parent_path()) != made.parent_path()) return;
  std::error_code ec;
  fs::remove_all(made, ec);
}

CliResult build_release(const fs::path& root, std::string_view version) {
  if (!root.has_parent_path() || root.parent_path() == root) return {};
  const fs::path repo = root.parent_path();
  const fs::path out = repo / ".brelt" / "releases" / "out" / std::string(version);
  const auto failed = [&] {
    return cli_error("release " + std::string(version) + ": build failed");
  };
  // A kill in the middle ends the build only once the checkout is gone again.
  const SignalDefer signals;
  // Removed on every way out, once the scripts have run or failed.
  const std::optional<ScratchWorktree> worktree = add_release_worktree(repo, version, version);
  const fs::path checkout = worktree ? worktree->dir() : repo;
  const std::vector<fs::path> scripts =
      list_build_scripts(checkout / ".brelt" / "releases" / "build");
  if (scripts.empty()) return {};
  // The scripts write wherever OUT leads: never out of the data root through a planted link.
  const std::optional<fs::path> made =
      make_dir_inside_root(root, fs::path("releases") / "out" / std::string(version));
  if (!made) return failed();
  CliResult built = run_build_scripts(scripts, checkout, version, out);
  // A failed build has no artifacts: what the scripts wrote before the failure (or an earlier
  // build left) would make the release look built.
  if (!built.ok()) remove_build_output(*made);
  return built;
}

}  // namespace kelvo
