// mkdir, rename, unlink and rmdir with their errno as the error.
#include "sys/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kelvo {

namespace {

Result<void, FileOpError> outcome(int status) {
  if (status != 0) return Err<FileOpError>{FileOpError{errno}};
  return {};
}

}  // namespace

Result<void, FileOpError> make_new_dir(const std::filesystem::path& path) {
  return outcome(::mkdir(path.c_str(), 0777));
}

Result<void, FileOpError> rename_entry(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  return outcome(::rename(from.c_str(), to.c_str()));
}

Result<void, FileOpError> remove_file(const std::filesystem::path& path) {
  return outcome(::unlink(path.c_str()));
}

Result<void, FileOpError> remove_empty_dir(const std::filesystem::path& path) {
  return outcome(::rmdir(path.c_str()));
}

}  // namespace kelvo
