// Replace-by-rename without the record store's cap or containment, and the scratch files
// created in place.
#include "sys/replace_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sys/fd.h"
#include "sys/fd_write.h"
#include "sys/file_ops.h"
#include "sys/file_type.h"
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

enum class Linked { Yes, NameTaken, Unsupported, Failed };

// Writes `content` to a new file without a name in the directory of `name`, flushes it as
// `flush` says and links it at `name`, which must be free. Unsupported, with nothing written,
// where the file cannot be made or linked; the caller writes under a name then.
Linked link_whole_file(const std::filesystem::path& name, const FileContent& content, Flush flush) {
  const std::filesystem::path dir = name.has_parent_path() ? name.parent_path() : ".";
  const UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (!fd) return Linked::Unsupported;
  bool written = content.write_to(fd.get());
  if (written && flush != Flush::None) written = sync_fd(fd.get()) || flush == Flush::BestEffort;
  if (!written) return Linked::Failed;
  // Linking a file that has no name takes its /proc entry (or a privilege we do not ask for).
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return Linked::Yes;
  }
  return errno == EEXIST ? Linked::NameTaken : Linked::Unsupported;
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
  if (options.unnamed_until_whole) {
    switch (link_whole_file(options.keep_existing ? target : tmp, content, options.flush)) {
      case Linked::Yes:
        if (options.keep_existing) return ReplaceOutcome::Replaced;
        if (::rename(tmp.c_str(), target.c_str()) == 0) return ReplaceOutcome::Replaced;
        ignore_failure(::unlink(tmp.c_str()),
                       "the write has failed either way; a file left under a temporary name is "
                       "in no listing");
        return ReplaceOutcome::Failed;
      case Linked::NameTaken:
        if (options.keep_existing) return ReplaceOutcome::TargetExists;
        return options.reclaim_temp ? ReplaceOutcome::Failed : ReplaceOutcome::TempTaken;
      case Linked::Failed:
        return ReplaceOutcome::Failed;
      case Linked::Unsupported:
        break;
    }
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

bool replace_unnamed_until_whole(const std::filesystem::path& target,
                                 const std::filesystem::path& tmp, const FileContent& content) {
  if (!entry_exists(target)) {
    const ReplaceOutcome made =
        replace_file(target, tmp, content,
                     {.reclaim_temp = true, .keep_existing = true, .unnamed_until_whole = true});
    // Something came to the target meanwhile: it is replaced as one that was there.
    if (made != ReplaceOutcome::TargetExists) return made == ReplaceOutcome::Replaced;
  }
  return replace_file(target, tmp, content, {.reclaim_temp = true, .unnamed_until_whole = true}) ==
         ReplaceOutcome::Replaced;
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
