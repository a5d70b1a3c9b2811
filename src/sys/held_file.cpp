// Held files over flock(2) on descriptors opened without following links.
#include "sys/held_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fd_write.h"
#include "sys/file_ops.h"
#include "sys/file_type.h"

namespace kelvo {

std::optional<HeldFile> HeldFile::make(TempKind kind, const NameOf& name_of) {
  auto made = make_fresh_file(kind, name_of);
  if (!made) return std::nullopt;
  if (::flock(made->fd.get(), LOCK_EX | LOCK_NB) != 0) {
    ignore_failure(remove_file(made->path), "a file nobody holds is what a sweep removes");
    return std::nullopt;
  }
  return HeldFile(std::move(made->path), std::move(made->fd));
}

HeldFile::Claim HeldFile::claim(const std::filesystem::path& path, HeldFile& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Claim::None;
  const auto info = open_file_info(fd.get());
  if (!info || info->type != EntryType::File || !info->ours) return Claim::None;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? Claim::Held : Claim::None;
  }
  out = HeldFile({}, std::move(fd));
  return Claim::Taken;
}

std::optional<std::string> HeldFile::read(size_t cap) const {
  std::string text(cap + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        ::pread(fd_.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > cap) return std::nullopt;
  text.resize(got);
  return text;
}

bool HeldFile::rewrite(std::string_view text) const {
  ignore_failure(::lseek(fd_.get(), 0, SEEK_SET), "a failed seek fails the write after it");
  if (write_all(fd_.get(), text) != 0) return false;
  ignore_failure(::ftruncate(fd_.get(), static_cast<off_t>(text.size())),
                 "an uncut file holds the new text and then the rest of the one before; the "
                 "callers only ever write texts for which that is the text before (see there)");
  return true;
}

OsResult HeldFile::remove_if_same(const std::filesystem::path& path) const {
  const auto held = open_file_info(fd_.get());
  if (!held) return make_err(held.error());
  const auto named = entry_info(path);
  if (!named) return make_err(named.error());
  if (!held->same_file(*named)) return make_err(OsError{EEXIST});
  return remove_file(path);
}

}  // namespace kelvo
