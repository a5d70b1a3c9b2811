// The build of a release: the project's scripts in releases/build/, run in byte order against
// the version's revision (or the working tree), dropping artifacts into a fresh directory that
// takes the place of releases/out/<ver>/ once they are built and hashed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

// Every regular file of the directory (links and directories skipped), sorted by name bytes;
// empty when there is no such directory. Scripts that are there but cannot be listed to their
// end are "build: io error": a build of those read so far would pass for the whole one.
CliValue<std::vector<std::filesystem::path>> list_build_scripts(const std::filesystem::path& dir);

// Runs the scripts one after another in `checkout` with VERSION and OUT set and their output
// thrown away; a script without an execute bit runs through sh. The first one that cannot
// start or fails stops the build: "release <ver>: build failed". None starts unless the build's
// record names what it starts ("tmp: io error", gate_step_record.h).
CliResult run_build_scripts(const std::vector<std::filesystem::path>& scripts,
                            const std::filesystem::path& checkout, std::string_view version,
                            const std::filesystem::path& out);

// Why a build's directories could not be had or handed over: a call of ours that the system
// failed (no space, no descriptors, a failing device), or what stands there refused (a level
// that leads out of the data root or is no directory, a name taken, an output that a script
// put something else in place of).
enum class OutputFailure { Io, Refused };

// The error a build's output failure ends a create with: "out: io error" for the system's
// failure, the build's own "release <ver>: build failed" for a refusal.
Err<CliError> output_failure(OutputFailure why, std::string_view version);

// The directory root/rel made one level at a time, each level checked to lie inside the data
// root once links are resolved before anything is made below it, so that nothing is made
// through a link that leads out. Its canonical path; Io when a level cannot be made, Refused
// when one is no directory or leads out.
Result<std::filesystem::path, OutputFailure> make_dir_inside_root(const std::filesystem::path& root,
                                                                  const std::filesystem::path& rel);

// Removes a build's output directory `made` (a path from make_dir_inside_root), never
// following a link into or out of it.
void remove_build_output(const std::filesystem::path& made);

// A build's output while the scripts write it and its files are hashed:
// releases/out/.kelvo-build-<pid>, a name no version has (versions begin with "v"), so that no
// listing counts it. It becomes releases/out/<ver> only through publish(); on every other way
// out it is removed with its owner, so a failed or cut-short build leaves no output.
class BuildOutput {
 public:
  // Made anew (an entry already at the name is not taken over) inside the data root, no link
  // followed on the way out of it; why not when it cannot be made.
  static Result<BuildOutput, OutputFailure> make(const std::filesystem::path& root);
  ~BuildOutput();
  BuildOutput(BuildOutput&& other) noexcept;
  BuildOutput& operator=(BuildOutput&&) = delete;
  BuildOutput(const BuildOutput&) = delete;
  BuildOutput& operator=(const BuildOutput&) = delete;

  // The directory as the scripts are given it: <root>/releases/out/<name>.
  const std::filesystem::path& dir() const { return dir_; }
  // Whether releases/out/<version>, the place publish() takes, holds nothing of another
  // build: nothing stands there, or a directory that holds only the directories of versions
  // below the version (names_versions). Io when that directory could not be read.
  Result<bool, OutputFailure> place_free(const std::filesystem::path& root,
                                         std::string_view version) const;
  // Whether the output holds an entry under the name of a version below the version: where
  // that version keeps its artifacts, and none of this build's. Io when it cannot be listed.
  Result<bool, OutputFailure> takes_name_below(const std::filesystem::path& root,
                                               std::string_view version) const;
  // Renames the output to releases/out/<version>, the parents of a version holding "/" made
  // inside the data root; the directories of versions below the version that stand at the place
  // move across into it unchanged. Refused, leaving it to be removed, when it is no longer the
  // directory that was made (a script put something else in its place), the place holds
  // anything else, or the output holds an entry under the name of a version below; Io when a
  // directory of ours could not be made, listed or renamed.
  Result<void, OutputFailure> publish(const std::filesystem::path& root, std::string_view version);
  // Removes it now unless it was published; the destructor calls it too.
  void remove();

 private:
  BuildOutput(std::filesystem::path dir, std::filesystem::path made)
      : dir_(std::move(dir)), made_(std::move(made)) {}
  // Whether the way to it is still the one checked when it was made, and it is still that
  // directory rather than a link or a file.
  bool still_made() const;

  std::filesystem::path dir_;
  std::filesystem::path made_;  // the canonical path
  bool live_ = true;
};

// The output of an earlier build of a version, taken out of the listing before the record is
// rewritten, so that no moment shows the new record "built" with the artifacts of another
// build: moved to releases/out/.kelvo-old-<pid>, and removed with its owner unless restore()
// put it back. The directories of versions below it are none of its artifacts: they go back
// to the place at once, from releases/out/.kelvo-keep-<pid>, which names the version so that
// the next create carries them back after a kill.
class WithdrawnOutput {
 public:
  // Moves releases/out/<version> aside when it is a directory inside the data root (what lists
  // as "built"); anything else there (a file, a link that leads out) lists as "none" and stays,
  // and the owner then holds nothing, as it does when only directories of versions below stand
  // there. Refused when the way to it leads out of the data root; Io when such a directory
  // could not be read or moved.
  static Result<WithdrawnOutput, OutputFailure> take(const std::filesystem::path& root,
                                                     std::string_view version);
  ~WithdrawnOutput();
  WithdrawnOutput(WithdrawnOutput&& other) noexcept;
  WithdrawnOutput& operator=(WithdrawnOutput&&) = delete;
  WithdrawnOutput(const WithdrawnOutput&) = delete;
  WithdrawnOutput& operator=(const WithdrawnOutput&) = delete;

  // Puts the output back at its place, for a record that could not be replaced and so still
  // belongs to it.
  void restore();

 private:
  WithdrawnOutput(std::filesystem::path place, std::filesystem::path aside)
      : place_(std::move(place)), aside_(std::move(aside)) {}
  std::filesystem::path place_;  // empty when nothing was moved
  std::filesystem::path aside_;
  // With directories of versions below: the keep that holds the output, and whose they are.
  std::filesystem::path root_;
  std::string version_;
  std::filesystem::path keep_;
};

// Whether the place of a version holding "/" (releases/out/<version>), or a directory on the
// way to it, stands inside another version's output without a record that names it
// (names_versions): an artifact of that version, which a record of this one would claim.
bool inside_another_output(const std::filesystem::path& root, std::string_view version);

// What release creates and checkouts whose process is gone left behind (a kill in the middle of
// a build): their outputs and withdrawn outputs under releases/out, with the directories of
// other versions that a keep holds carried back to their places first, and, through the sweep
// every workflow command runs (left_behind.h), what any gone command left running and its
// scratch checkouts in the temporary directory. Run by a create while it holds the turn of the
// releases directory. Never fails.
void remove_dead_release_leftovers(const std::filesystem::path& root);

// Builds the version with the scripts committed at its revision when git knows it, else with
// those of the working tree, into a BuildOutput made inside the data root and returned for
// its files to be hashed and then published. A failed build removes that output with
// everything in it. Nothing (and no output) without a repository directory or without
// scripts.
Result<std::optional<BuildOutput>, CliError> build_release(const std::filesystem::path& root,
                                                           std::string_view version);

}  // namespace kelvo
