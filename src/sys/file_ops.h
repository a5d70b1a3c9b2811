// Making, moving and removing entries by path, each answering with a result: a caller that
// lets a failure pass says why at the call (ignore_failure), so that no failure is dropped
// unseen.
#pragma once

#include <filesystem>

#include "sys/result.h"

namespace kelvo {

// The errno of the call that failed.
struct OsError {
  int error_number = 0;
};
using OsResult = Result<void, OsError>;

// Removes `path` and everything below it; a link (at the path or inside) is removed as a link,
// never followed. Nothing there is no failure.
OsResult remove_tree(const std::filesystem::path& path);

// Removes the file or link `path` (unlink); nothing there is a failure.
OsResult remove_file(const std::filesystem::path& path);

// Makes the directory and every missing one above it (mode 0777 before the umask).
OsResult make_dirs(const std::filesystem::path& path);

// Makes the directory `path` unless something is there already (mkdir; an existing name, a
// link included, is no failure and is left as it is: the caller judges what it leads to).
OsResult make_dir_unless_there(const std::filesystem::path& path);

// Renames `from` to `to` (rename(2): a file or an empty directory at `to` is replaced).
OsResult rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kelvo
