// The merge gate's import: its one argument (a pull-request folder, a zip file holding such a
// folder, or a branch name) turned into the patch to gate and the pull request it belongs to.
// Nothing in the store or the repository changes; a zip's extraction directory is the one
// thing made, and it is owned by the result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "core/records.h"
#include "sys/result.h"
#include "workflow/scratch.h"

namespace kelvo {

namespace fs = std::filesystem;

enum class ImportSource { Folder, Zip, Branch };

struct PrImport {
  std::string patch;  // the bytes exactly as imported
  std::string id;     // the pull request's id, or a fresh one
  std::string base;   // already passed check_ref_name under "base"
  std::optional<std::string> head;
  std::optional<fs::path> pr_file;  // the folder's own pr.md when it is a regular file
  // A zip import's extraction directory (pr_file lies inside it), owned by `scratch`: removed
  // when the import result is destroyed, or earlier through scratch.remove().
  std::optional<fs::path> extract_dir;
  Scratch scratch;
  ImportSource source = ImportSource::Folder;
  // The id is that of an open pull request the store holds for this branch (a branch import
  // only): the store itself tied it to the patch. Any other id is only the payload's word.
  bool id_from_store_head = false;
};

// What the argument names, then that import. `base` is the --base value; `root` the data
// root, `repo` its parent. A relative argument is taken from `repo`. Every error is of kind
// Error; on an error nothing of the import is left behind.
Result<PrImport, CliError> import_pr(std::string_view arg, const std::optional<std::string>& base,
                                     const fs::path& root, const fs::path& repo);

// A folder import: <folder>/patch.diff (required) and <folder>/pr.md (optional).
Result<PrImport, CliError> load_pr_folder(const fs::path& folder,
                                          const std::optional<std::string>& base);

// The whole regular file, at most 262144 bytes, opened without following a link and without
// blocking: "<label>: not found", "<label>: is a link", "<label>: file over 256 KiB cap",
// "<label>: io error" (also for a directory, a pipe or a device).
Result<std::string, CliError> read_capped_file(const fs::path& path, std::string_view label);

// The clipped value (clip_line) when it is usable as a git ref: not empty, no leading '-', no
// white space or control character. Else "<label> <value>: bad ref".
Result<std::string, CliError> check_ref_name(std::string_view label, std::string_view value);

// The pull-request id a patch names by adding .brelt/prs/<id>/pr.md; with several, the one
// whose section adds "+head: <branch>" (bare or quoted), else the first.
std::optional<std::string> find_pr_id_in_patch(std::string_view patch, std::string_view branch);

// The patch text cut at every "diff --git ": the text before the first occurrence is the first
// section; the other sections start right after their "diff --git ". Views into `text`.
std::vector<std::string_view> split_patch_sections(std::string_view text);

}  // namespace kelvo
