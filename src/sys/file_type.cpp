// stat(2), which follows links, read for the file type alone; and the cheapest look at what
// a path names.
#include "sys/file_type.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kelvo {

bool is_regular_following_links(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory_following_links(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool nothing_at(int dir_fd, const char* path) {
  struct stat st;
  return ::fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace kelvo
