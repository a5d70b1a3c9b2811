// O_TMPFILE, or O_CREAT|O_EXCL and unlink where the file system has no unnamed files.
#include "sys/unnamed_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sys/result.h"

namespace kelvo {

UniqueFd open_unnamed_file(const std::filesystem::path& dir,
                           const std::function<std::string()>& next_name) {
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  for (int tries = 0; tries < 16; ++tries) {
    const std::filesystem::path p = dir / next_name();
    UniqueFd named(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (named) {
      ignore_failure(::unlink(p.c_str()),
                     "the file serves all the same; only its name stays beside the others");
      return named;
    }
    if (errno != EEXIST) break;
  }
  return UniqueFd();
}

}  // namespace kelvo
