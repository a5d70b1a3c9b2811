// What a path names: the entry itself, or what every link on the way and at its end leads to;
// its type, owner, size and identity, for the checks that decide whether a file or a
// directory is there, and whose it is, before it is read, listed, replaced or removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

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

// Why nothing could be seen at a path: the failing call's errno.
struct ProbeError {
  int error_number = 0;
  // Nothing lies at the name (ENOENT), as opposed to a name that cannot be looked at.
  bool missing() const;
};

// The entry at `path` itself: a link there is not followed (lstat).
Result<FileInfo, ProbeError> entry_info(const std::filesystem::path& path);
// What `path` leads to once every link is followed (stat).
Result<FileInfo, ProbeError> followed_info(const std::filesystem::path& path);
// The file open at `fd` (fstat).
Result<FileInfo, ProbeError> open_file_info(int fd);

// Whether anything lies at `path`, a link that leads nowhere included.
bool entry_exists(const std::filesystem::path& path);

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
// Whether nothing at all is at `path`, taken relative to the directory `dir_fd`, a link at its
// end not followed: the cheapest look, which opens nothing. False when something is there or
// the look fails for another reason.
bool nothing_at(int dir_fd, const char* path);

enum class FileKind { Regular, Directory, Link, Other };

// What one look at an entry saw.
struct FileStatus {
  FileKind kind = FileKind::Other;
  uint64_t size = 0;
  bool ours = false;        // owned by the user this process runs as
  bool executable = false;  // some execute bit is set
};

// The entry itself, a link as a link; none when it cannot be looked at.
std::optional<FileStatus> status_no_follow(const std::filesystem::path& path);

// What the path leads to once every link is followed; none when that cannot be looked at.
std::optional<FileStatus> status_following(const std::filesystem::path& path);

// Whether nothing at all is at `path`, not even a link: true only when the look says that the
// name does not exist (not when it fails for another reason).
bool absent_no_follow(const std::filesystem::path& path);

}  // namespace kelvo
