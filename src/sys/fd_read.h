// The one capped reader: whole files and descriptors read to their end with a byte cap, so
// that an oversized input costs no more than the cap and a pipe or device in a file's place
// never blocks the command.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace kelvo {

enum class ReadErrorKind {
  NotFound,    // nothing at the path: it, or a directory on the way, is missing
  TooLarge,    // more than the cap, seen before reading or while reading
  NotRegular,  // a directory, pipe, device or socket; with `no_follow`, a link too
  Io,          // any other failure to open or read
};

struct ReadError {
  ReadErrorKind kind;
  int error_number = 0;  // the failing call's errno; 0 when no call failed
};

struct ReadOptions {
  bool no_follow = false;  // a link as the last component is refused, not followed
  // A link anywhere on the way, or a path leading out of the directory given, is refused as
  // NotRegular; where the system cannot resolve paths that way, the read fails with Io.
  bool beneath = false;
};

// Opens `path` without blocking and without becoming its controlling terminal, accepts only
// a regular file, refuses one whose size is above `cap` before reading a byte, and refuses
// one that grew above `cap` while it was read.
Result<std::string, ReadError> read_file_capped(const char* path, size_t cap,
                                                ReadOptions options = {});
Result<std::string, ReadError> read_file_capped(const std::filesystem::path& path, size_t cap,
                                                ReadOptions options = {});
// The same for `path` taken relative to the directory `dir_fd` (or AT_FDCWD). The bytes go
// to `out`, whose storage is reused: a caller reading many files keeps one buffer.
Result<void, ReadError> read_file_capped_at(int dir_fd, const char* path, size_t cap,
                                            std::string& out, ReadOptions options = {});

// The same for `path` taken from the working directory.
Result<void, ReadError> read_file_capped(const char* path, size_t cap, std::string& out,
                                         ReadOptions options = {});

// Reads what `path` gives when it is opened as it is (blocking, links followed, any kind of
// file: a body may come through a named pipe such as a shell's process substitution) to its end
// into `out`, as read_fd_capped does. A path that does not open is NotFound when nothing lies
// there and Io otherwise.
Result<void, ReadError> read_stream_capped(const char* path, size_t cap, std::string& out);

// A regular file of any size (links followed), handed to `each` a piece of at most `piece`
// bytes at a time as it is read, so that a long log never sits in memory whole. A failure
// after some pieces leaves them handed over.
Result<void, ReadError> read_file_in_pieces(const char* path, size_t piece,
                                            const std::function<void(std::string_view)>& each);

// Reads an open descriptor of any kind (standard input may be a pipe) to its end into `out`.
// A regular file above `cap` is refused before reading; anything else is refused once more
// than `cap` bytes have arrived, so at most cap + 1 bytes are ever read. Never NotFound or
// NotRegular.
Result<void, ReadError> read_fd_capped(int fd, size_t cap, std::string& out);

}  // namespace kelvo
