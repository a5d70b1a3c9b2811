// lstat, stat and fstat read into one plain description, and realpath.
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

Result<FileInfo, ProbeError> info_of(int status, const struct stat& st) {
  if (status != 0) return Err<ProbeError>{ProbeError{errno}};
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

bool ProbeError::missing() const { return error_number == ENOENT; }

Result<FileInfo, ProbeError> entry_info(const std::filesystem::path& path) {
  struct stat st;
  const int status = ::lstat(path.c_str(), &st);
  return info_of(status, st);
}

Result<FileInfo, ProbeError> followed_info(const std::filesystem::path& path) {
  struct stat st;
  const int status = ::stat(path.c_str(), &st);
  return info_of(status, st);
}

Result<FileInfo, ProbeError> open_file_info(int fd) {
  struct stat st;
  const int status = ::fstat(fd, &st);
  return info_of(status, st);
}

bool entry_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool exists_following_links(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_following_links(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory_following_links(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

bool nothing_at(int dir_fd, const char* path) {
  struct stat st;
  return ::fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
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
