// The capped reader over open/fstat/read.
#include "sys/fd_read.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "sys/fd.h"

namespace kelvo {

namespace {

constexpr size_t kChunk = 64 * 1024;

Err<ReadError> read_err(ReadErrorKind kind, int error_number = 0) {
  return Err<ReadError>{ReadError{kind, error_number}};
}

// Reads to the end of `fd` into `out`, never holding more than cap + 1 bytes. `expected` is
// the size the caller saw, which spares growing the buffer for a file that did not change.
// A regular file gives all it holds up to the amount asked for, so a shorter read is its end
// and no further read is needed to see it.
Result<void, ReadError> read_to_end(int fd, size_t cap, size_t expected, bool regular,
                                    std::string& out) {
  // One byte past the expected size lets the end of the file show without a second buffer.
  out.resize(std::min(expected, cap) + 1);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > cap) break;
      out.resize(std::min(cap + 1, std::max(got * 2, got + kChunk)));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      out.clear();
      return read_err(ReadErrorKind::Io, e);
    }
    if (n == 0) break;
    const bool short_read = static_cast<size_t>(n) < out.size() - got;
    got += static_cast<size_t>(n);
    if (regular && short_read) break;
  }
  if (got > cap) {
    out.clear();
    return read_err(ReadErrorKind::TooLarge);
  }
  out.resize(got);
  return {};
}

}  // namespace

Result<void, ReadError> read_fd_capped(int fd, size_t cap, std::string& out) {
  out.clear();
  struct stat st;
  if (::fstat(fd, &st) != 0) return read_err(ReadErrorKind::Io, errno);
  const bool regular = S_ISREG(st.st_mode);
  size_t expected = kChunk;
  if (regular) {
    if (static_cast<uint64_t>(st.st_size) > cap) return read_err(ReadErrorKind::TooLarge);
    expected = static_cast<size_t>(st.st_size);
  }
  return read_to_end(fd, cap, expected, regular, out);
}

Result<void, ReadError> read_stream_capped(const char* path, size_t cap, std::string& out) {
  out.clear();
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int e = errno;
    return read_err(e == ENOENT || e == ENOTDIR ? ReadErrorKind::NotFound : ReadErrorKind::Io, e);
  }
  return read_fd_capped(fd.get(), cap, out);
}

Result<void, ReadError> read_file_capped_at(int dir_fd, const char* path, size_t cap,
                                            std::string& out, ReadOptions options) {
  out.clear();
  // Without O_NONBLOCK, opening a named pipe would wait for a writer that may never come.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (options.no_follow) flags |= O_NOFOLLOW;
  UniqueFd fd;
  if (options.beneath) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    fd = UniqueFd(static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how)));
  } else {
    fd = UniqueFd(::openat(dir_fd, path, flags));
  }
  if (!fd) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return read_err(ReadErrorKind::NotFound, e);
    if (e == ELOOP && options.no_follow) return read_err(ReadErrorKind::NotRegular, e);
    if ((e == ELOOP || e == EXDEV) && options.beneath) {
      return read_err(ReadErrorKind::NotRegular, e);
    }
    return read_err(ReadErrorKind::Io, e);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return read_err(ReadErrorKind::Io, errno);
  // Only a regular file has an end to read to: a pipe or a device could feed us forever.
  if (!S_ISREG(st.st_mode)) return read_err(ReadErrorKind::NotRegular);
  if (static_cast<uint64_t>(st.st_size) > cap) return read_err(ReadErrorKind::TooLarge);
  return read_to_end(fd.get(), cap, static_cast<size_t>(st.st_size), true, out);
}

Result<std::string, ReadError> read_file_capped(const char* path, size_t cap, ReadOptions options) {
  std::string out;
  auto r = read_file_capped_at(AT_FDCWD, path, cap, out, options);
  if (!r) return forward_error(std::move(r));
  return out;
}

Result<void, ReadError> read_file_capped(const char* path, size_t cap, std::string& out,
                                         ReadOptions options) {
  return read_file_capped_at(AT_FDCWD, path, cap, out, options);
}

Result<void, ReadError> read_file_in_pieces(const char* path, size_t piece,
                                            const std::function<void(std::string_view)>& each) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return read_err(errno == ENOENT ? ReadErrorKind::NotFound : ReadErrorKind::Io, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return read_err(ReadErrorKind::Io, errno);
  if (!S_ISREG(st.st_mode)) return read_err(ReadErrorKind::NotRegular);
  std::string buf(std::max<size_t>(1, piece), '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_err(ReadErrorKind::Io, errno);
    if (n == 0) return {};
    each(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

Result<std::string, ReadError> read_file_capped(const std::filesystem::path& path, size_t cap,
                                                ReadOptions options) {
  return read_file_capped(path.c_str(), cap, options);
}

}  // namespace kelvo
