// What a path names: the entry itself, or what every link on the way and at its end leads to;
// its type, owner, size and identity, for the checks that decide whether a file or a
// directory is there, and whose it is, before it is read, listed, made, replaced or removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "sys/fd.h"
#include "sys/os_error.h"
#include "sys/result.h"

namespace kelvo {

// The type of an entry; a link to a directory is a Symlink wherever the link itself is looked
// at.
enum class EntryType { File, Dir, Symlink, Other };

struct FileInfo {
  EntryType type = EntryType::Other;
  uint64_t size = 0;
  bool executable = false;  // some execute bit is set, for anyone
  bool ours = false;        // it belongs to this process's user
  uint64_t device = 0;
  uint64_t inode = 0;

  // Whether the two name one file: the same device and inode.
  bool same_file(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The entry at `path` itself: a link there is not followed (lstat). A relative path is taken
// from the directory open at `dir_fd`.
Result<FileInfo, OsError> entry_info(const std::filesystem::path& path, int dir_fd = kWorkingDirFd);
// What `path` leads to once every link is followed (stat).
Result<FileInfo, OsError> followed_info(const std::filesystem::path& path);
// The file open at `fd` (fstat).
Result<FileInfo, OsError> open_file_info(int fd);

// Whether anything lies at `path`, a link that leads nowhere included.
bool entry_exists(const std::filesystem::path& path);

// Whether nothing at all lies at `path`, taken relative to the directory `dir_fd`, not even a
// link: true only when the look says that the name does not exist, not when it fails for
// another reason. The cheapest look, which opens nothing and makes no path of its own.
bool nothing_at(int dir_fd, const char* path);

// Whether `path` leads to anything once every link is followed.
bool exists_following_links(const std::filesystem::path& path);

// Whether `path` names a regular file, or a link that leads to one. False when nothing can be
// found there, a dangling link included.
bool is_regular_following_links(const std::filesystem::path& path);

// The same for a directory.
bool is_directory_following_links(const std::filesystem::path& path);

// The absolute path with every link, "." and ".." resolved (realpath); none when anything on
// the way is missing or cannot be looked at.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path);

}  // namespace kelvo
