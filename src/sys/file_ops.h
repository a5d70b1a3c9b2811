// Making, moving and removing entries by path, each answering with a result: a caller that
// lets a failure pass says why at the call (ignore_failure), so that no failure is dropped
// unseen.
#pragma once

#include <filesystem>

#include "sys/fd.h"
#include "sys/os_error.h"
#include "sys/result.h"

namespace kelvo {

// Creates the file `path` new (O_CREAT|O_EXCL: never over an existing name, never through a
// link), open for reading and writing, with the permission bits `mode` before the umask.
Result<UniqueFd, OsError> open_new_file(const std::filesystem::path& path, unsigned mode = 0600);

// Makes the directory `path` new (mkdir: an existing name, a link included, is never taken
// over), mode 0777 before the umask.
OsResult make_new_dir(const std::filesystem::path& path);

// Makes the directory and every missing one above it (mode 0777 before the umask).
OsResult make_dirs(const std::filesystem::path& path);

// Makes the directory `path` unless something is there already (mkdir; an existing name, a
// link included, is no failure and is left as it is: the caller judges what it leads to).
OsResult make_dir_unless_there(const std::filesystem::path& path);

// Renames `from` to `to` (rename(2)): a file or an empty directory at `to` is replaced, in one
// step.
OsResult rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the file or link `path` (unlink: a link as a link, never what it points to); never a
// directory; nothing there is a failure.
OsResult remove_file(const std::filesystem::path& path);

// Removes the directory `path` when it is empty.
OsResult remove_empty_dir(const std::filesystem::path& path);

// Removes `path` and everything below it; a link (at the path or inside) is removed as a link,
// never followed. Nothing there is no failure.
OsResult remove_tree(const std::filesystem::path& path);

}  // namespace kelvo
