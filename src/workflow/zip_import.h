// Zip files for the merge gate's import: every entry the archive lists is judged before
// anything is written, the archive is extracted into a scratch directory of its own, and what
// the extraction made is checked again.
#pragma once

#include <filesystem>
#include <optional>

#include "cli/cli_error.h"
#include "sys/result.h"
#include "workflow/scratch.h"

namespace kelvo {

namespace fs = std::filesystem;

// An extracted zip: the owner of its directory, the directory, and the folder in it that holds
// the pull request (the directory itself when find_zip_pr_folder finds none).
struct ZipExtraction {
  Scratch scratch;
  fs::path dir;
  fs::path folder;
};

// Lists the zip and judges every entry ("zip: bad entry <name>", "zip: over 64 MiB uncompressed",
// "zip: over 10000 entries", "zip: not a zip", "unzip: not found" or the other cause that kept
// unzip from starting, "unzip: out of memory" say), then extracts it into a
// fresh directory named by merge_scratch_path("zip", n) ("tmp: io error", "zip: extract failed")
// and checks what came out. On an error nothing is left behind.
Result<ZipExtraction, CliError> extract_zip(const fs::path& zip_path);

// What an extraction really made below `dir`, looked at without following anything: only
// directories and regular files pass; anything else is "zip: bad entry <path>" with its path
// below `dir`, and a tree that cannot be walked is "zip: extract failed".
Result<void, CliError> check_extracted_tree(const fs::path& dir);

// The patch.diff an extracted zip holds: <dir>/patch.diff, else the first (by path) of
// <dir>/<sub>/patch.diff over real subdirectories; none when neither exists.
std::optional<fs::path> find_zip_pr_folder(const fs::path& dir);

}  // namespace kelvo
