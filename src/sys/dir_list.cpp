// The directory listing over opendir/readdir, with lstat where the file system gives no type.
#include "sys/dir_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "sys/result.h"

namespace kelvo {

namespace {

DIR* as_dir(void* dir) { return static_cast<DIR*>(dir); }

Err<ListError> list_err(int e, bool no_follow = false) {
  ListErrorKind kind = ListErrorKind::Io;
  if (e == ENOENT) kind = ListErrorKind::NotFound;
  if (e == ENOTDIR || (e == ELOOP && no_follow)) kind = ListErrorKind::NotDirectory;
  return Err<ListError>{ListError{kind, e}};
}

EntryType type_of(DIR* dir, const dirent* e) {
  switch (e->d_type) {
    case DT_REG:
      return EntryType::File;
    case DT_DIR:
      return EntryType::Dir;
    case DT_LNK:
      return EntryType::Symlink;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::Other;
  }
  // Some file systems leave the type to a stat of its own; an entry gone meanwhile is Other.
  const auto info = entry_info(e->d_name, ::dirfd(dir));
  return info ? info->type : EntryType::Other;
}

}  // namespace

Result<DirReader, ListError> DirReader::open_at(int dir_fd, const char* path, ListOptions options) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (options.no_follow) flags |= O_NOFOLLOW;
  int fd = ::openat(dir_fd, path, flags);
  if (fd < 0) return list_err(errno, options.no_follow);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ignore_failure(::close(fd), "nothing was read through it");
    return list_err(e);
  }
  return DirReader(dir);
}

Result<DirReader, ListError> DirReader::open(const std::filesystem::path& path) {
  return open_at(AT_FDCWD, path.c_str());
}

DirReader::DirReader(DirReader&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

DirReader& DirReader::operator=(DirReader&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) {
      ignore_failure(::closedir(as_dir(dir_)), "nothing is written through a listing");
    }
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

DirReader::~DirReader() {
  if (dir_ != nullptr) {
    ignore_failure(::closedir(as_dir(dir_)), "nothing is written through a listing");
  }
}

int DirReader::fd() const { return ::dirfd(as_dir(dir_)); }

Result<bool, ListError> DirReader::next(DirEntry& entry) {
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(as_dir(dir_));
    if (e == nullptr) {
      if (errno != 0) return list_err(errno);
      return false;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entry.name.assign(e->d_name);
    entry.type = type_of(as_dir(dir_), e);
    return true;
  }
}

Result<std::vector<DirEntry>, ListError> list_dir_at(int dir_fd, const char* path) {
  auto reader = DirReader::open_at(dir_fd, path);
  if (!reader) return forward_error(std::move(reader));
  std::vector<DirEntry> entries;
  DirEntry entry;
  for (;;) {
    auto more = reader->next(entry);
    if (!more) return forward_error(std::move(more));
    if (!*more) break;
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::vector<DirEntry>, ListError> list_dir(const std::filesystem::path& path) {
  return list_dir_at(AT_FDCWD, path.c_str());
}

}  // namespace kelvo
