// Running the release build scripts.
#include "workflow/release_build.h"

#include <algorithm>
#include <optional>
#include <string>

#include "core/store_io.h"
#include "sys/containment.h"
#include "sys/dir_list.h"
#include "sys/fd_read.h"
#include "sys/file_ops.h"
#include "sys/file_type.h"
#include "sys/marked_processes.h"
#include "sys/proc_identity.h"
#include "sys/process.h"
#include "sys/replace_file.h"
#include "sys/signal_defer.h"
#include "sys/temp_name.h"
#include "workflow/gate_step_record.h"
#include "workflow/left_behind.h"
#include "workflow/release_checksums.h"
#include "workflow/release_name.h"
#include "workflow/release_worktree.h"

namespace kelvo {

namespace fs = std::filesystem;

CliValue<std::vector<fs::path>> list_build_scripts(const fs::path& dir) {
  constexpr std::string_view kLabel = "build";
  std::vector<std::string> names;
  auto reader = DirReader::open(dir);
  if (!reader.ok()) {
    // No build directory: nothing to build.
    CoreError e = list_error_to_core(reader.error(), std::string(kLabel));
    if (e.kind == CoreErrorKind::NotFound) return std::vector<fs::path>();
    return core_error_to_cli(e);
  }
  DirEntry entry;
  while (true) {
    auto more = reader->next(entry);
    if (!more.ok()) return core_error_to_cli(CoreError{CoreErrorKind::Io, std::string(kLabel), {}});
    if (!*more) break;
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
  // A create killed outright cannot stop its scripts: every script carries the mark that the
  // record names, and the record names the group each script leads, by which the next workflow
  // command stops what they started.
  BuildRecord record;
  if (!record.recorded()) return cli_error("tmp: io error");
  // Nothing a script starts outlives the build: what is left is gone before this returns.
  Containment contain;
  for (const fs::path& script : scripts) {
    if (SignalDefer::pending())
      return cli_error("release " + std::string(version) + ": build failed");
    const auto st = followed_info(script);
    const bool executable = st && st->executable;
    RunSpec spec;
    if (executable) {
      spec.argv = {script.string()};
    } else {
      spec.argv = {"sh", script.string()};
    }
    spec.cwd = checkout.string();
    spec.env = {{"VERSION", std::string(version)},
                {"OUT", out.string()},
                {std::string(kMarkVariable), marks_for_children(record.mark())}};
    // Nobody reads what a build prints: to the null device, so that a build that prints
    // gigabytes costs no memory.
    spec.out = OutputSpec::discard();
    spec.err = OutputSpec::discard();
    bool unrecorded = false;
    auto run = contain.run(spec, [&record, &unrecorded](ProcessId pid) {
      unrecorded = !record.started(pid);
      return !unrecorded;
    });
    // Killed as soon as it ran: the build fails on the record, not on the script.
    if (unrecorded) return cli_error("tmp: io error");
    if (!run.ok() || !run->status.success()) {
      return cli_error("release " + std::string(version) + ": build failed");
    }
  }
  return {};
}

Err<CliError> output_failure(OutputFailure why, std::string_view version) {
  if (why == OutputFailure::Io) return cli_error("out: io error");
  return cli_error("release " + std::string(version) + ": build failed");
}

Result<fs::path, OutputFailure> make_dir_inside_root(const fs::path& root, const fs::path& rel) {
  const auto refused = Err<OutputFailure>{OutputFailure::Refused};
  auto croot = canonical_root(root);
  if (!croot) return refused;
  fs::path dir = *croot;
  for (const fs::path& part : rel) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return refused;
    const fs::path next = dir / part;
    // mkdir makes nothing through a link at its own name (that fails with EEXIST); where the
    // name leads is judged next, before anything is made below it.
    if (!make_dir_unless_there(next)) return Err<OutputFailure>{OutputFailure::Io};
    std::optional<fs::path> resolved = resolved_path(next);
    if (!resolved || !path_contained(*resolved, *croot) ||
        !is_directory_following_links(*resolved)) {
      return refused;
    }
    dir = std::move(*resolved);
  }
  return dir;
}

void remove_build_output(const fs::path& made) {
  // Only while the way to it is still the one checked before the build: a level that has
  // become a link since would lead the removal elsewhere. remove_all takes a link inside the
  // directory, or a link left in its place, away without following it.
  if (resolved_path(made.parent_path()) != made.parent_path()) return;
  ignore_failure(remove_tree(made),
                 "what cannot be removed now is what the next create removes as a leftover");
}

namespace {

fs::path out_rel() { return fs::path("releases") / "out"; }

// The names of a build's output and of a withdrawn output under releases/out: they begin with
// "." where every version begins with "v", and they hold the process id, so that what a
// killed create left is known for its own.
constexpr std::string_view kBuildPrefix = ".kelvo-build-";
constexpr std::string_view kWithdrawnPrefix = ".kelvo-old-";
// A keep: a version's output moved aside while the directories of versions below it are
// carried to its place, with the version in its file "version".
constexpr std::string_view kKeepPrefix = ".kelvo-keep-";
constexpr std::string_view kKeepVersion = "version";
constexpr std::string_view kKeptOutput = "output";

std::string own_name(std::string_view prefix) {
  return std::string(prefix) + std::to_string(own_pid());
}

// The process id a leftover's name holds, when it is one of the names above.
std::optional<ProcessId> leftover_owner(std::string_view name) {
  for (std::string_view prefix : {kBuildPrefix, kWithdrawnPrefix, kKeepPrefix}) {
    if (name.substr(0, prefix.size()) == prefix) return pid_in_name(name.substr(prefix.size()));
  }
  return std::nullopt;
}

// The entries of a directory that stands, or stood, at releases/out/<version>.
struct PlaceEntries {
  std::vector<std::string> nested;  // directories of versions below the version
  bool own = false;                 // anything else: the version's own artifacts
};

// Nothing when `dir` could not be read to its end: what it holds is then not known, and a
// directory of another version may be among it.
std::optional<PlaceEntries> place_entries(const fs::path& root, std::string_view version,
                                          const fs::path& dir) {
  PlaceEntries split;
  auto entries = list_dir(dir);
  if (!entries) return std::nullopt;
  for (DirEntry& e : *entries) {
    if (e.type == EntryType::Dir && names_versions(root, std::string(version) + "/" + e.name)) {
      split.nested.push_back(std::move(e.name));
    } else {
      split.own = true;
    }
  }
  return split;
}

// A new keep in the canonical releases/out. The version is written, ending in a line feed that
// tells a complete name from one cut short, before anything is moved into the keep.
std::optional<fs::path> make_keep(const fs::path& out, std::string_view version) {
  fs::path keep = out / own_name(kKeepPrefix);
  if (!make_new_dir(keep)) return std::nullopt;
  if (!write_new_file(keep / kKeepVersion, std::string(version) + "\n")) {
    remove_build_output(keep);
    return std::nullopt;
  }
  return keep;
}

// The version a keep names; nothing when its file is missing or cut short, and then nothing
// was moved into it.
std::optional<std::string> kept_version(const fs::path& keep) {
  auto text = read_file_capped(keep / kKeepVersion, 4096);
  if (!text || text->empty() || text->back() != '\n') return std::nullopt;
  text->pop_back();
  auto checked = check_release_name(*text);
  if (!checked || *checked != *text) return std::nullopt;
  return std::move(*checked);
}

// Moves every directory of a version below `version` out of `from` back to its place in
// releases/out/<version>, made when missing. False when one had to stay: its name is taken at
// the place, or the place cannot be made, or `from` could not be read (whatever it holds may be
// another version's).
bool carry_to_place(const fs::path& root, std::string_view version, const fs::path& from) {
  const std::optional<PlaceEntries> entries = place_entries(root, version, from);
  if (!entries) return false;
  const PlaceEntries& split = *entries;
  if (split.nested.empty()) return true;
  const auto place = make_dir_inside_root(root, out_rel() / std::string(version));
  if (!place) return false;
  bool all = true;
  for (const std::string& name : split.nested) {
    // rename would replace an empty directory at the name: what stands there stays.
    if (entry_exists(*place / name) || !rename_path(from / name, *place / name)) all = false;
  }
  return all;
}

// Carries the directories of versions below out of a keep and removes it with what else it
// holds (the version's own earlier artifacts). A keep that still holds one is left for the next
// create to carry: another version's artifacts are never removed.
void settle_keep(const fs::path& root, const fs::path& keep,
                 const std::optional<std::string>& version) {
  if (version && !carry_to_place(root, *version, keep / kKeptOutput)) return;
  remove_build_output(keep);
}

}  // namespace

Result<BuildOutput, OutputFailure> BuildOutput::make(const fs::path& root) {
  auto out = make_dir_inside_root(root, out_rel());
  if (!out) return forward_error(std::move(out));
  const std::string name = own_name(kBuildPrefix);
  fs::path made = *out / name;
  // Exclusive: a directory of the name that is already there is never written into.
  if (auto dir = make_new_dir(made); !dir) {
    return Err<OutputFailure>{dir.error().taken() ? OutputFailure::Refused : OutputFailure::Io};
  }
  return BuildOutput(root / out_rel() / name, std::move(made));
}

BuildOutput::BuildOutput(BuildOutput&& other) noexcept
    : dir_(std::move(other.dir_)), made_(std::move(other.made_)), live_(other.live_) {
  other.live_ = false;
}

BuildOutput::~BuildOutput() { remove(); }

void BuildOutput::remove() {
  if (!live_) return;
  live_ = false;
  remove_build_output(made_);
}

bool BuildOutput::still_made() const {
  const auto st = entry_info(made_);
  return resolved_path(made_.parent_path()) == made_.parent_path() && st &&
         st->type == EntryType::Dir;
}

Result<bool, OutputFailure> BuildOutput::place_free(const fs::path& root,
                                                    std::string_view version) const {
  const fs::path place = made_.parent_path() / std::string(version);
  const auto st = entry_info(place);
  if (!st) return !entry_exists(place);
  if (st->type != EntryType::Dir) return false;
  const std::optional<PlaceEntries> entries = place_entries(root, version, place);
  if (!entries) return Err<OutputFailure>{OutputFailure::Io};
  return !entries->own;
}

Result<bool, OutputFailure> BuildOutput::takes_name_below(const fs::path& root,
                                                          std::string_view version) const {
  auto artifacts = list_dir(made_);
  if (!artifacts) {
    // Gone or replaced since it was made: no output of ours to judge, and publish refuses it.
    if (artifacts.error().kind != ListErrorKind::Io)
      return Err<OutputFailure>{OutputFailure::Refused};
    return Err<OutputFailure>{OutputFailure::Io};
  }
  return std::any_of(artifacts->begin(), artifacts->end(), [&](const DirEntry& e) {
    return names_versions(root, std::string(version) + "/" + e.name);
  });
}

Result<void, OutputFailure> BuildOutput::publish(const fs::path& root, std::string_view version) {
  const auto refused = Err<OutputFailure>{OutputFailure::Refused};
  // A rename onto the place refused for what stands there, or failed by the system.
  const auto renaming = [](const OsResult& renamed) {
    return Err<OutputFailure>{renamed.error().target_held() ? OutputFailure::Refused
                                                            : OutputFailure::Io};
  };
  if (!live_) return refused;
  const fs::path rel = out_rel() / std::string(version);
  auto parent = make_dir_inside_root(root, rel.parent_path());
  if (!parent) return forward_error(std::move(parent));
  if (!still_made()) return refused;
  auto below = takes_name_below(root, version);
  if (!below) return forward_error(std::move(below));
  if (*below) return refused;
  const fs::path place = *parent / rel.filename();
  const auto st = entry_info(place);
  const std::optional<PlaceEntries> listed =
      st && st->type == EntryType::Dir ? place_entries(root, version, place) : PlaceEntries{};
  if (!listed) return Err<OutputFailure>{OutputFailure::Io};
  const PlaceEntries& held = *listed;
  if (held.own) return refused;
  if (held.nested.empty()) {
    // rename replaces nothing but an empty directory: artifacts that something else put at
    // the place meanwhile are never mixed with these.
    if (auto renamed = rename_path(made_, place); !renamed) return renaming(renamed);
    live_ = false;
    return {};
  }
  // The directories of the versions below stay theirs: the place goes into a keep, the output
  // takes it in one step, and they move across into it. A kill in between leaves the keep for
  // the next create to carry them from.
  const std::optional<fs::path> keep = make_keep(made_.parent_path(), version);
  if (!keep) return Err<OutputFailure>{OutputFailure::Io};
  if (auto aside = rename_path(place, *keep / kKeptOutput); !aside) {
    remove_build_output(*keep);
    return renaming(aside);
  }
  OsResult renamed = rename_path(made_, place);
  if (renamed) live_ = false;
  settle_keep(root, *keep, std::string(version));
  if (live_) return renaming(renamed);
  return {};
}

Result<WithdrawnOutput, OutputFailure> WithdrawnOutput::take(const fs::path& root,
                                                             std::string_view version) {
  const auto io = Err<OutputFailure>{OutputFailure::Io};
  const fs::path rel = out_rel() / std::string(version);
  auto croot = canonical_root(root);
  if (!croot) return WithdrawnOutput({}, {});
  const std::optional<fs::path> resolved = resolved_path(root / rel);
  if (!resolved || !path_contained(*resolved, *croot) || !is_directory_following_links(*resolved)) {
    return WithdrawnOutput({}, {});
  }
  // The entry itself is moved (a link inside the root as a link), from and to directories
  // that lie inside the root.
  const std::optional<fs::path> parent = resolved_path(root / rel.parent_path());
  const std::optional<fs::path> out = resolved_path(root / out_rel());
  if (!parent || !out || !path_contained(*parent, *croot) || !path_contained(*out, *croot)) {
    return Err<OutputFailure>{OutputFailure::Refused};
  }
  fs::path place = *parent / rel.filename();
  const auto st = entry_info(place);
  const std::optional<PlaceEntries> listed =
      st && st->type == EntryType::Dir ? place_entries(root, version, place) : PlaceEntries{};
  // Not known to hold none of another version's: nothing is taken.
  if (!listed) return io;
  const PlaceEntries& held = *listed;
  if (held.nested.empty()) {
    fs::path aside = *out / own_name(kWithdrawnPrefix);
    if (!rename_path(place, aside)) return io;
    return WithdrawnOutput(std::move(place), std::move(aside));
  }
  // Only the directories of versions below: nothing of the version's own to take.
  if (!held.own) return WithdrawnOutput({}, {});
  const std::optional<fs::path> keep = make_keep(*out, version);
  if (!keep) return io;
  fs::path aside = *keep / kKeptOutput;
  if (!rename_path(place, aside)) {
    remove_build_output(*keep);
    return io;
  }
  WithdrawnOutput taken(std::move(place), std::move(aside));
  taken.root_ = root;
  taken.version_ = std::string(version);
  taken.keep_ = *keep;
  // Back at once: they were listed as built all along, and stay so but for this moment. One
  // that cannot go back now is carried when the keep is settled.
  carry_to_place(root, version, taken.aside_);
  return taken;
}

WithdrawnOutput::WithdrawnOutput(WithdrawnOutput&& other) noexcept
    : place_(std::move(other.place_)),
      aside_(std::move(other.aside_)),
      root_(std::move(other.root_)),
      version_(std::move(other.version_)),
      keep_(std::move(other.keep_)) {
  other.place_.clear();
  other.keep_.clear();
}

WithdrawnOutput::~WithdrawnOutput() {
  if (!keep_.empty()) {
    settle_keep(root_, keep_, version_);
  } else if (!place_.empty()) {
    remove_build_output(aside_);
  }
}

void WithdrawnOutput::restore() {
  if (place_.empty()) return;
  if (!keep_.empty()) {
    // The directories of the versions below go back in with the output, which then takes the
    // place, now empty, in one step.
    // A place that cannot be read keeps what it holds, and the output goes.
    const std::optional<PlaceEntries> held = place_entries(root_, version_, place_);
    for (const std::string& name : held ? held->nested : std::vector<std::string>{}) {
      if (!entry_exists(aside_ / name)) {
        ignore_failure(rename_path(place_ / name, aside_ / name),
                       "what stays at the place stays there, and the output goes");
      }
    }
  }
  // Only to a place still free: what stands there now is left alone, and the output goes.
  if (rename_path(aside_, place_)) place_.clear();
}

bool inside_another_output(const fs::path& root, std::string_view version) {
  const fs::path out = root / out_rel();
  std::string place;
  for (const fs::path& part : fs::path(std::string(version))) {
    if (part.empty() || part == ".") continue;
    // The first level is no version's output but releases/out itself.
    if (!place.empty()) {
      place += "/" + part.string();
      if (!entry_exists(out / place)) return false;
      if (!names_versions(root, place)) return true;
    } else {
      place = part.string();
    }
  }
  return false;
}

void remove_dead_release_leftovers(const fs::path& root) {
  if (root.has_parent_path() && root.parent_path() != root) {
    sweep_gone_commands(root, root.parent_path(), Worktrees::Remove);
  } else {
    sweep_gone_commands(root, ".", Worktrees::Keep);
  }
  auto croot = canonical_root(root);
  if (!croot) return;
  const std::optional<fs::path> out = resolved_path(root / out_rel());
  if (!out || !path_contained(*out, *croot)) return;
  auto entries = list_dir(*out);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    const std::optional<ProcessId> owner = leftover_owner(entry.name);
    // Creates take turns, so one of our own id is an earlier process's that held it before.
    if (!owner || (*owner != own_pid() && !process_gone(*owner))) continue;
    const fs::path path = *out / entry.name;
    const auto st = entry_info(path);
    if (!st || !st->ours) continue;
    if (entry.name.starts_with(kKeepPrefix)) {
      settle_keep(root, path, kept_version(path));
    } else {
      remove_build_output(path);
    }
  }
}

Result<std::optional<BuildOutput>, CliError> build_release(const fs::path& root,
                                                           std::string_view version) {
  if (!root.has_parent_path() || root.parent_path() == root) return std::optional<BuildOutput>();
  const fs::path repo = root.parent_path();
  // Removed on every way out, once the scripts have run or failed.
  auto added = add_release_worktree(repo, version, version);
  if (!added) return forward_error(std::move(added));
  const std::optional<Scratch>& worktree = *added;
  const fs::path checkout = worktree ? worktree->worktree() : repo;
  auto scripts = list_build_scripts(checkout / ".brelt" / "releases" / "build");
  if (!scripts) return forward_error(std::move(scripts));
  if (scripts->empty()) return std::optional<BuildOutput>();
  // The scripts write wherever OUT leads: never out of the data root through a planted link.
  auto output = BuildOutput::make(root);
  if (!output) return output_failure(output.error(), version);
  // What stands at the version's place now lists as "none" and is not this build's to take.
  auto free = output->place_free(root, version);
  if (!free) return output_failure(free.error(), version);
  if (!*free) return output_failure(OutputFailure::Refused, version);
  CliResult built = run_build_scripts(*scripts, checkout, version, output->dir());
  // A failed build has no artifacts: the output goes with its owner.
  if (!built.ok()) return forward_error(std::move(built));
  // Refused before anything is hashed, so that the record never names such an entry.
  auto below = output->takes_name_below(root, version);
  if (!below) return output_failure(below.error(), version);
  if (*below) return output_failure(OutputFailure::Refused, version);
  return std::optional<BuildOutput>(std::move(output).value());
}

}  // namespace kelvo
