// What a path names, with or without following a link at its end: the checks that decide
// whether a file or a directory is there before it is read, listed, made or removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kelvo {

// Whether `path` names a regular file, or a link that leads to one. False when nothing can be
// found there, a dangling link included.
bool is_regular_following_links(const std::filesystem::path& path);

// The same for a directory.
bool is_directory_following_links(const std::filesystem::path& path);

// Whether nothing at all is at `path`, taken relative to the directory `dir_fd`, a link at its
// end not followed: the cheapest look, which opens nothing. False when something is there or
// the look fails for another reason.
bool nothing_at(int dir_fd, const char* path);

// Whether anything can be found at `path` once every link is followed.
bool exists_following_links(const std::filesystem::path& path);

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
