// File hashes through sha256sum, the checksum section appended to a release's notes, and
// whether a release has been built.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

// The hex SHA-256 of a file as `sha256sum` reports it; nothing when the program cannot run,
// fails or prints no hash.
std::optional<std::string> sha256_of_file(const std::filesystem::path& path);

// The same for many files, in their order; the programs run a few at a time. A sha256sum that
// is there but could not be started is an error, "sha256sum: <cause>" ("sha256sum: out of
// memory", ...): a file left out for it would make a section that passes for the whole one.
Result<std::vector<std::optional<std::string>>, CliError> sha256_of_files(
    const std::vector<std::filesystem::path>& paths);

// The section for (name, hash) pairs sorted by name, then hash: "\n## sha256\n" and one line
// per artifact as sha256sum prints it ("<hash>  <name>"; a name holding a backslash, a line
// feed or a carriage return is escaped the way sha256sum escapes it, behind a "\").
std::string checksum_section(std::vector<std::pair<std::string, std::string>> pairs);

// Hashes every regular file of a build's output `dir` (before it takes the place of
// releases/out/<version>/, so that the section never names a file of another build) and
// appends the section to the release's notes; nothing changes when the directory is gone (a
// link in its place is not followed) or holds nothing to hash. "out: io error" when it is there
// but cannot be listed to its end.
CliResult append_release_checksums(const std::filesystem::path& root, std::string_view version,
                                   const std::filesystem::path& dir);

// Whether releases/out/<place> is where versions keep their artifacts: <place> names a version
// with a record (releases/<place>.md), or lies above one (a record anywhere below
// releases/<place>/). Such a directory inside another version's output is none of its
// artifacts: a build of that version neither hashes, counts, takes nor removes it.
bool names_versions(const std::filesystem::path& root, std::string_view place);

// "built" when releases/out/<version>/ holds any entry that is its own, not the directory of a
// version below it (names_versions), else "none"; "out: io error" when it is there but cannot
// be read, since "none" would be false.
CliValue<std::string> release_build_status(const std::filesystem::path& root,
                                           std::string_view version);

}  // namespace kelvo
