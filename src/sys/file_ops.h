// Making, renaming and removing entries by name, each with its outcome as a value, so that a
// caller that lets a failure pass says why with ignore_failure.
#pragma once

#include <filesystem>

#include "sys/result.h"

namespace kelvo {

// Why an operation failed: the failing call's errno.
struct FileOpError {
  int error_number = 0;
};

// Creates the directory `path` (mode 0777 before the umask); fails when anything lies there
// already, a link included.
Result<void, FileOpError> make_new_dir(const std::filesystem::path& path);

// Renames `from` to `to` (rename(2)): an entry at `to` is replaced, in one step, when it may
// be.
Result<void, FileOpError> rename_entry(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Removes the file or link `path` (a link as a link, never what it points to); never a
// directory.
Result<void, FileOpError> remove_file(const std::filesystem::path& path);

// Removes the directory `path` when it is empty.
Result<void, FileOpError> remove_empty_dir(const std::filesystem::path& path);

}  // namespace kelvo
