// open(O_EXCL), mkdir, rename, unlink and rmdir, and the standard library's recursive removal
// and creation, with their failures as values.
#include "sys/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <type_traits>

namespace kelvo {

static_assert(std::is_same_v<mode_t, unsigned>);

namespace {

OsResult outcome(int status) {
  if (status != 0) return make_err(OsError{errno});
  return {};
}

OsResult from_code(const std::error_code& ec) {
  if (ec) return make_err(OsError{ec.value()});
  return {};
}

}  // namespace

Result<UniqueFd, OsError> open_new_file(const std::filesystem::path& path, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return make_err(OsError{errno});
  return fd;
}

OsResult make_new_dir(const std::filesystem::path& path) {
  return outcome(::mkdir(path.c_str(), 0777));
}

OsResult make_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return from_code(ec);
}

OsResult make_dir_unless_there(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return make_err(OsError{errno});
  return {};
}

OsResult rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return outcome(::rename(from.c_str(), to.c_str()));
}

OsResult remove_file(const std::filesystem::path& path) { return outcome(::unlink(path.c_str())); }

OsResult remove_empty_dir(const std::filesystem::path& path) {
  return outcome(::rmdir(path.c_str()));
}

OsResult remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return from_code(ec);
}

}  // namespace kelvo
