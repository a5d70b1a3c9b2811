// O_TMPFILE, or a fresh name removed at once where the file system has no unnamed files.
#include "sys/unnamed_file.h"

#include <fcntl.h>

#include <cerrno>

#include "sys/file_ops.h"
#include "sys/result.h"

namespace kelvo {

UniqueFd open_unnamed_file(const std::filesystem::path& dir, TempKind kind,
                           const std::function<std::string(uint64_t n)>& name_of) {
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  auto named = make_fresh_file(kind, [&](uint64_t n) { return dir / name_of(n); });
  if (!named) return UniqueFd();
  ignore_failure(remove_file(named->path),
                 "the file serves all the same; only its name stays beside the others");
  return std::move(named->fd);
}

}  // namespace kelvo
