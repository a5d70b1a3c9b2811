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

}  // namespace

ReplaceOutcome replace_file_at_free_name(const std::filesystem::path& target,
                                         const std::filesystem::path& tmp, std::string_view bytes) {
  // O_EXCL fails on any existing name, a dangling link included, and never follows a link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? ReplaceOutcome::NameTaken : ReplaceOutcome::Failed;
  const bool written = write_all(fd, bytes) == 0 && sync_fd(fd);
  // close can report a deferred write error; the file is not trusted then.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), target.c_str()) != 0) {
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
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? CreateOutcome::TempTaken : CreateOutcome::Failed;
  const bool written = write_all(fd, bytes) == 0 && sync_fd(fd);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(tmp.c_str());
    return CreateOutcome::Failed;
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? CreateOutcome::Exists : CreateOutcome::Failed;
  const bool written = write_all(fd, bytes) == 0;
  const bool closed = ::close(fd) == 0;
  if (written && closed) return CreateOutcome::Created;
  ::unlink(path.c_str());
  return CreateOutcome::Failed;
}

}  // namespace kelvo
