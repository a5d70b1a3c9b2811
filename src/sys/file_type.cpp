// stat(2) and lstat(2) read for the type, size, owner and execute bits; and the cheapest look
// at what a path names.
#include "sys/file_type.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo {

namespace {

FileStatus status_of(const struct stat& st) {
  FileStatus out;
  if (S_ISREG(st.st_mode)) {
    out.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = FileKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = FileKind::Link;
  }
  out.size = static_cast<uint64_t>(st.st_size);
  out.ours = st.st_uid == ::getuid();
  out.executable = (st.st_mode & 0111) != 0;
  return out;
}

}  // namespace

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

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<FileStatus> status_no_follow(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return status_of(st);
}

std::optional<FileStatus> status_following(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return status_of(st);
}

bool absent_no_follow(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace kelvo
