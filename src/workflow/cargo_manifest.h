// What a `cargo install` of a project places and where: the program name read from the
// project's Cargo.toml and the install target under CARGO_HOME or HOME.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/cli_error.h"

namespace kelvo {

inline constexpr size_t kCargoManifestCap = 65536;

// The program name a manifest text installs: the first `name` of a [[bin]] section, else the
// first of [package]; "kelvo" when there is none, when a name lacks its closing quote, or when
// the name is not 1 to 64 ASCII letters, digits, "-", "." or "_".
std::string cargo_bin_name_of(std::string_view manifest);

// The same for <dir>/Cargo.toml; "kelvo" when it cannot be read, is not UTF-8 or is over
// 65,536 bytes.
std::string cargo_bin_name(const std::filesystem::path& dir);

// <CARGO_HOME>/bin/<name>, else <HOME>/.cargo/bin/<name> (each only when set, UTF-8 and not
// empty); "no home" when neither serves.
Result<std::filesystem::path, CliError> cargo_bin_dir(std::string_view name);

}  // namespace kelvo
