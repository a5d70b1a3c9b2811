// The one directory listing: each entry's name bytes and its own type, links not followed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "sys/file_type.h"
#include "sys/result.h"

namespace kelvo {

struct DirEntry {
  std::string name;  // the bytes the directory holds, which need not be UTF-8
  EntryType type;    // the entry itself, as lstat would see it
};

enum class ListErrorKind {
  NotFound,      // the directory (or one on the way to it) does not exist
  NotDirectory,  // something else is in its place
  Io,            // it cannot be opened or read
};

struct ListError {
  ListErrorKind kind;
  int error_number = 0;  // the failing call's errno
};

struct ListOptions {
  bool no_follow = false;  // a link given as the directory itself is refused (NotDirectory)
};

// An open directory read one entry at a time, for callers that start work on an entry while
// the rest is still being listed. "." and ".." are never given.
class DirReader {
 public:
  // The directory at `path` (relative to `dir_fd`, or kWorkingDirFd); a link to a directory
  // given as `path` itself is followed unless `options` say otherwise.
  static Result<DirReader, ListError> open_at(int dir_fd, const char* path,
                                              ListOptions options = {});
  static Result<DirReader, ListError> open(const std::filesystem::path& path);

  DirReader(DirReader&& other) noexcept;
  DirReader& operator=(DirReader&& other) noexcept;
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader();

  // Fills `entry` with the next entry and gives true, or gives false at the end.
  Result<bool, ListError> next(DirEntry& entry);
  // The directory's own descriptor, to open entries relative to it; owned by the reader.
  int fd() const;

 private:
  explicit DirReader(void* dir) : dir_(dir) {}
  // The system's DIR, which this header does not name, so that it hands on no system header.
  void* dir_ = nullptr;
};

// Every entry of the directory, in the order the directory gives them.
Result<std::vector<DirEntry>, ListError> list_dir(const std::filesystem::path& path);
Result<std::vector<DirEntry>, ListError> list_dir_at(int dir_fd, const char* path);

}  // namespace kelvo
