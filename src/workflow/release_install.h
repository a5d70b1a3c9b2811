// Installing the project on this machine from a release or the current checkout, through its
// install.sh or, failing that, `cargo install` of its Cargo.toml.
#pragma once

#include <filesystem>
#include <string_view>

#include "cli/args.h"
#include "cli/cli_error.h"

namespace kelvo {

enum class Installer { Script, Cargo, None };

// install.sh when it is a regular file (links followed), else Cargo.toml, else none.
Installer choose_installer(const std::filesystem::path& repo);

// <dir>/install.sh <arg> in <dir> with KELVO_RELEASE_SHA set; its output reaches the user.
// Neither installer starts unless the install's record names what it starts ("tmp: io error",
// gate_step_record.h).
CliResult run_install_script(const std::filesystem::path& dir, std::string_view arg,
                             std::string_view pin);

// cargo install --locked --path <dir>, silently.
CliResult cargo_install(const std::filesystem::path& dir);

// Installs one recorded release, pinned to its recorded commit or its version's revision.
CliResult install_release(const Args& args, const std::filesystem::path& root,
                          const std::filesystem::path& repo, std::string_view version,
                          bool dry_run);

// Installs the current checkout as "main": no record, no pin, no staging, no git.
CliResult install_main(const Args& args, const std::filesystem::path& repo, bool dry_run);

}  // namespace kelvo
