// The build of a release: the project's scripts in releases/build/, run in byte order against
// the version's revision (or the working tree), dropping artifacts into releases/out/<ver>/.
#pragma once

#include <filesystem>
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

// Builds the version with the scripts committed at its revision when git knows it, else with
// those of the working tree. Nothing happens without a repository directory or without
// scripts.
CliResult build_release(const std::filesystem::path& root, std::string_view version);

}  // namespace kelvo
