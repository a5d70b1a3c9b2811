// What a command makes outside the store, from its making to its end: the one owner that
// removes it on every way out (a scratch worktree with the files made with it, or lone files
// and directories), made at the names of scratch_names.h, and the sweep of what killed commands
// left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "cli/cli_error.h"
#include "sys/temp_name.h"
#include "workflow/git.h"
#include "workflow/scratch_names.h"

namespace kelvo {

namespace fs = std::filesystem;

// Everything one command run makes outside the store: at most one scratch worktree of a
// repository, and files and directories made with it or on their own. Whatever way the run
// ends, they are removed: by remove(), by the destructor, or, when a SignalDefer records a
// signal while the owner still lives, before that signal ends the process. Removal never
// follows a link, and failures are passed over (what is left is swept by the next gate).
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(Scratch&& other) noexcept;
  // Removes what this one owned, then takes over what `other` owns.
  Scratch& operator=(Scratch&& other) noexcept;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // `path`, a file or a directory made by the caller, is owned from now on, and removed with
  // everything below it before the worktree.
  void own(fs::path path);
  // `dir` (made, or only named, by the caller) is to be a worktree of `repo`; at most one per
  // owner. It is removed through git and then from the disk.
  void own_worktree(fs::path repo, fs::path dir);
  // Everything `other` owns is owned here from now on; `other` owns nothing.
  void take_over(Scratch&& other);

  // A directory made new at the first free name (make_fresh_dir), owned from now on.
  Result<fs::path, FreshFailure> make_dir(TempKind kind, const NameOf& name_of);
  // A file made new at the first free name (try_fresh_numbers, write_new_file) holding
  // `bytes`, owned from now on; one that could not be written whole is removed again (Failed).
  Result<fs::path, FreshFailure> make_file(TempKind kind, const NameOf& name_of,
                                           std::string_view bytes);
  // A worktree directory of `repo` made new at the first free name (try_fresh_numbers,
  // try_new_dir: the missing directories above it first), owned as the worktree. When the
  // directory cannot be made for another reason than a taken name, the name is owned all the
  // same and left to git, whose own failure then says why. Taken when every name tried was
  // taken.
  Result<void, FreshFailure> make_worktree_dir(const fs::path& repo, TempKind kind,
                                               const NameOf& name_of);

  // `git worktree add --detach -- <dir> <rev>` in the repository, for the owned worktree, in
  // the repository's turn. run_git's "git: <cause>" when git cannot be started; otherwise
  // git's output, for the caller to judge.
  Result<GitOutput, CliError> add_worktree(std::string_view rev);

  // Removes one owned path now (the patch file once it is applied); it is no longer owned.
  void remove_now(const fs::path& path);
  // Removes everything now, each part tried whatever the others did: `git worktree remove
  // --force` in the repository, the owned paths, the worktree directory. What it removed is
  // owned no more: a later call removes only what was owned since; the destructor calls it too.
  void remove();

  // The worktree directory, also once removed (empty when none was ever owned).
  const fs::path& worktree() const;

 private:
  struct State;
  State& state();
  // On the heap, so that the registration for a signal's exit keeps its address when the
  // owner moves.
  std::unique_ptr<State> state_;
};

// Removes what merge gates and release commands whose process is gone left behind in the
// temporary directory: the scratch worktrees of this repository under the names of
// scratch_names.h, through git and from the disk, and the gates' patch files and extraction
// directories. What the steps of gates, the scripts of release builds and the installers of
// release installs that are gone still run is stopped first (stop_dead_scripts), while a gate's
// worktree still ties its step to it. Only names whose process id no longer runs are touched,
// only entries of our own user, and no link is followed; a worktree that some repository still
// knows (another one's, or one git would not remove), or whose gate still holds its record, is
// left alone. Never fails.
void remove_dead_gate_scratch(const fs::path& repo);

// Stops what the steps of gates, the scripts of release builds and the installers of release
// installs whose process is gone still run, by the records they left in the temporary directory
// (gate_step_record.h), and removes those records: the first step of remove_dead_gate_scratch
// alone, which runs no git. Never fails.
void stop_dead_scripts();

}  // namespace kelvo
