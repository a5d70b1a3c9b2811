// The build of a release: the project's scripts in releases/build/, run in byte order against
// the version's revision (or the working tree), dropping artifacts into releases/out/<ver>/.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

// Every regular file of the directory (links and directories skipped), sorted by name bytes;
// empty when the directory cannot be opened.
std::vector<std::filesystem::path> list_build_scripts(const std::filesystem::path& dir);

// Runs the scripts one after another in `checkout` with VERSION and OUT set and their output
// thrown away; a script without an execute bit runs through sh. The first one that cannot
// start or fails stops the build: "release <ver>: build failed".
CliResult run_build_scripts(const std::vector<std::filesystem::path>& scripts,
                            const std::filesystem::path& checkout, std::string_view version,
                            const std::filesystem::path& out);

// The directory root/rel made one level at a time, each level checked to lie inside the data
// root once links are resolved before anything is made below it, so that nothing is made
// through a link that leads out. Its canonical path; nothing when a level cannot be made, is
// no directory or leads out.
std::optional<std::filesystem::path> make_dir_inside_root(const std::filesystem::path& root,
                                                          const std::filesystem::path& rel);

// Removes a build's output directory `made` (a path from make_dir_inside_root), never
// following a link into or out of it.
void remove_build_output(const std::filesystem::path& made);

// Builds the version with the scripts committed at its revision when git knows it, else with
// those of the working tree, into releases/out/<version> made inside the data root. A failed
// build removes that directory with everything in it, so the release is not "built". Nothing
// happens without a repository directory or without scripts.
CliResult build_release(const std::filesystem::path& root, std::string_view version);

}  // namespace kelvo
