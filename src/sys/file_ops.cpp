// unlink, mkdir and rename, and the standard library's recursive removal and creation, with
// their failures as values.
#include "sys/file_ops.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelvo {

namespace {

OsResult from_errno() { return make_err(OsError{errno}); }

OsResult from_code(const std::error_code& ec) {
  if (ec) return make_err(OsError{ec.value()});
  return {};
}

}  // namespace

OsResult remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return from_code(ec);
}

OsResult remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return from_errno();
  return {};
}

OsResult make_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return from_code(ec);
}

OsResult make_dir_unless_there(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return from_errno();
  return {};
}

OsResult rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return from_errno();
  return {};
}

}  // namespace kelvo
