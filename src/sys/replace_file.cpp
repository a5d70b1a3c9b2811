// Replace-by-rename without the record store's cap or directory flush.
#include "sys/replace_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fd_write.h"

namespace kelvo {

namespace {

bool sync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

enum class Fresh { Written, NameTaken, Failed };

// Creates `path` new, writes `bytes`, flushes them to the disk when `sync`, and closes it; a file
// that could not be written whole is removed. O_EXCL fails on any existing name, a dangling link
// included, and never follows a link.
Fresh write_fresh_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                       bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno == EEXIST ? Fresh::NameTaken : Fresh::Failed;
  const bool written = write_all(fd, bytes) == 0 && (!sync || sync_fd(fd));
  // close can report a deferred write error; the file is not trusted then.
  const bool closed = ::close(fd) == 0;
  if (written && closed) return Fresh::Written;
  ::unlink(path.c_str());
  return Fresh::Failed;
}

}  // namespace

ReplaceOutcome replace_file_at_free_name(const std::filesystem::path& target,
                                         const std::filesystem::path& tmp, std::string_view bytes) {
  switch (write_fresh_file(tmp, bytes, 0666, true)) {
    case Fresh::NameTaken:
      return ReplaceOutcome::NameTaken;
    case Fresh::Failed:
      return ReplaceOutcome::Failed;
    case Fresh::Written:
      break;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return ReplaceOutcome::Failed;
  }
  return ReplaceOutcome::Replaced;
}

bool replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                  std::string_view bytes) {
  // A directory there stays, and the exclusive create below then fails.
  (void)::unlink(tmp.c_str());
  return replace_file_at_free_name(target, tmp, bytes) == ReplaceOutcome::Replaced;
}

CreateOutcome create_file_no_replace(const std::filesystem::path& target,
                                     const std::filesystem::path& tmp, std::string_view bytes) {
  switch (write_fresh_file(tmp, bytes, 0666, true)) {
    case Fresh::NameTaken:
      return CreateOutcome::TempTaken;
    case Fresh::Failed:
      return CreateOutcome::Failed;
    case Fresh::Written:
      break;
  }
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return CreateOutcome::Created;
  }
  CreateOutcome outcome = CreateOutcome::Failed;
  if (errno == EEXIST) {
    outcome = CreateOutcome::Exists;
  } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    // A file system without the no-replace rename: a hard link is just as exclusive.
    if (::link(tmp.c_str(), target.c_str()) == 0) {
      outcome = CreateOutcome::Created;
    } else if (errno == EEXIST) {
      outcome = CreateOutcome::Exists;
    }
  }
  ::unlink(tmp.c_str());
  return outcome;
}

CreateOutcome write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  switch (write_fresh_file(path, bytes, 0600, false)) {
    case Fresh::NameTaken:
      return CreateOutcome::Exists;
    case Fresh::Failed:
      return CreateOutcome::Failed;
    case Fresh::Written:
      break;
  }
  return CreateOutcome::Created;
}

}  // namespace kelvo
