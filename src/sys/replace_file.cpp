// Replace-by-rename without the record store's cap or containment, and the scratch files
// created in place.
#include "sys/replace_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fd.h"
#include "sys/fd_write.h"
#include "sys/file_ops.h"
#include "sys/result.h"

namespace kelvo {

namespace {

bool sync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

enum class Fresh { Written, NameTaken, Failed };

// Creates `path` new, writes `content`, flushes it as `flush` says, and closes it; a file that
// could not be written whole is removed. The name is never one that exists already, a dangling
// link included (open_new_file).
Fresh write_fresh_file(const std::filesystem::path& path, const FileContent& content, mode_t mode,
                       Flush flush) {
  auto opened = open_new_file(path, mode);
  if (!opened) return opened.error().taken() ? Fresh::NameTaken : Fresh::Failed;
  const int fd = opened->release();
  bool written = content.write_to(fd);
  if (written && flush != Flush::None) written = sync_fd(fd) || flush == Flush::BestEffort;
  // close can report a deferred write error; the file is not trusted then.
  const bool closed = ::close(fd) == 0;
  if (written && closed) return Fresh::Written;
  ignore_failure(::unlink(path.c_str()),
                 "the write has failed either way; a file left under a temporary name is in no "
                 "listing");
  return Fresh::Failed;
}

// Moves `tmp` to `target` only when nothing is at `target`.
ReplaceOutcome rename_no_replace(const std::filesystem::path& tmp,
                                 const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return ReplaceOutcome::Replaced;
  }
  if (errno == EEXIST) return ReplaceOutcome::TargetExists;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return ReplaceOutcome::Failed;
  // A file system without the no-replace rename: a hard link is just as exclusive.
  if (::link(tmp.c_str(), target.c_str()) == 0) {
    ignore_failure(::unlink(tmp.c_str()),
                   "the target is in place; the temporary name left is a second name of it, in "
                   "no listing");
    return ReplaceOutcome::Replaced;
  }
  return errno == EEXIST ? ReplaceOutcome::TargetExists : ReplaceOutcome::Failed;
}

}  // namespace

bool FileContent::write_to(int fd) const {
  if (fds_.empty()) return write_all(fd, bytes_) == 0;
  for (int src : fds_) {
    if (write_file_contents(src, fd) != 0) return false;
  }
  return true;
}

ReplaceOutcome replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                            const FileContent& content, const ReplaceOptions& options) {
  // A directory there cannot be unlinked, and the write then fails.
  if (options.reclaim_temp && ::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return ReplaceOutcome::Failed;
  }
  switch (write_fresh_file(tmp, content, 0666, options.flush)) {
    case Fresh::NameTaken:
      return options.reclaim_temp ? ReplaceOutcome::Failed : ReplaceOutcome::TempTaken;
    case Fresh::Failed:
      return ReplaceOutcome::Failed;
    case Fresh::Written:
      break;
  }
  ReplaceOutcome outcome = ReplaceOutcome::Failed;
  if (options.keep_existing) {
    outcome = rename_no_replace(tmp, target);
  } else if (::rename(tmp.c_str(), target.c_str()) == 0) {
    outcome = ReplaceOutcome::Replaced;
  }
  if (outcome != ReplaceOutcome::Replaced) {
    ignore_failure(::unlink(tmp.c_str()),
                   "the write has failed either way; a file left under a temporary name is in no "
                   "listing");
  }
  return outcome;
}

void flush_directory(const std::filesystem::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) {
    ignore_failure(sync_fd(fd.get()),
                   "the rename is made either way; only its durability is left to the system");
  }
}

Result<void, FreshFailure> write_new_file(const std::filesystem::path& path,
                                          std::string_view bytes) {
  switch (write_fresh_file(path, bytes, 0600, Flush::None)) {
    case Fresh::NameTaken:
      return make_err(FreshFailure::Taken);
    case Fresh::Failed:
      return make_err(FreshFailure::Failed);
    case Fresh::Written:
      break;
  }
  return {};
}

}  // namespace kelvo
