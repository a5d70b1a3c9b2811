// A small file that the process which made it holds open and locked for as long as it lives,
// so that another process can tell a maker that runs on from one that is gone; and the taking
// over of such a file once its maker is gone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/fd.h"
#include "sys/os_error.h"
#include "sys/temp_name.h"

namespace kelvo {

class HeldFile {
 public:
  HeldFile() = default;

  // Made new at the first free name of `name_of` (make_fresh_file) and locked. The lock is
  // held until the process ends, however it ends, and no child started on exec inherits it.
  // None when no name could be had or the lock was refused (the file is then removed again).
  static std::optional<HeldFile> make(TempKind kind, const NameOf& name_of);

  enum class Claim { Taken, Held, None };
  // The file at `path`, opened without following a link, without blocking and without becoming
  // the controlling terminal, and locked without waiting: Taken (held in `out` from now on),
  // Held while another process holds its lock, None when it is not a regular file of our own
  // user, or cannot be opened or locked.
  static Claim claim(const std::filesystem::path& path, HeldFile& out);

  // Its content from its start: none when it holds more than `cap` bytes or cannot be read.
  std::optional<std::string> read(size_t cap) const;

  // Writes `text` over the content from its start and cuts the file to its length. False when
  // the write fails.
  bool rewrite(std::string_view text) const;

  // Removes `path` while it still names this very file, not something put in its place.
  OsResult remove_if_same(const std::filesystem::path& path) const;

  explicit operator bool() const { return static_cast<bool>(fd_); }
  // The name it was made at (empty for a claimed one).
  const std::filesystem::path& path() const { return path_; }

 private:
  HeldFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace kelvo
