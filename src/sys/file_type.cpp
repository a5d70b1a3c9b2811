// fstatat, stat and fstat read into one plain description, and realpath.
#include "sys/file_type.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kelvo {

namespace {

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Dir;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

Result<FileInfo, OsError> info_of(int status, const struct stat& st) {
  if (status != 0) return make_err(OsError{errno});
  FileInfo info;
  info.type = type_of_mode(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.executable = (st.st_mode & 0111) != 0;
  // The process never changes its user: asked once.
  static const uid_t us = ::getuid();
  info.ours = st.st_uid == us;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  return info;
}

}  // namespace

Result<FileInfo, OsError> entry_info(const std::filesystem::path& path, int dir_fd) {
  struct stat st;
  const int status = ::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  return info_of(status, st);
}

Result<FileInfo, OsError> followed_info(const std::filesystem::path& path) {
  struct stat st;
  const int status = ::stat(path.c_str(), &st);
  return info_of(status, st);
}

Result<FileInfo, OsError> open_file_info(int fd) {
  struct stat st;
  const int status = ::fstat(fd, &st);
  return info_of(status, st);
}

bool entry_exists(const std::filesystem::path& path) { return entry_info(path).ok(); }

bool nothing_at(int dir_fd, const char* path) {
  struct stat st;
  return ::fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool exists_following_links(const std::filesystem::path& path) { return followed_info(path).ok(); }

bool is_regular_following_links(const std::filesystem::path& path) {
  const auto info = followed_info(path);
  return info && info->type == EntryType::File;
}

bool is_directory_following_links(const std::filesystem::path& path) {
  const auto info = followed_info(path);
  return info && info->type == EntryType::Dir;
}

std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace kelvo
