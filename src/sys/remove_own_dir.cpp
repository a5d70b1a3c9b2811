// Removal through descriptors: the directory is opened without following a link, checked,
// and emptied relative to that descriptor, so a rename at its name meanwhile changes nothing.
#include "sys/remove_own_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/dir_list.h"
#include "sys/fd.h"

namespace kelvo {

bool remove_own_flat_dir(int parent_fd, const std::string& name) {
  UniqueFd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno == ENOENT;
  struct stat st;
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  auto entries = list_dir_at(dir.get(), ".");
  if (!entries) return false;
  for (const DirEntry& e : *entries) {
    // A directory inside fails here (EISDIR) and keeps the whole in place; an entry that a
    // second sweep removed first is gone all the same.
    if (::unlinkat(dir.get(), e.name.c_str(), 0) != 0 && errno != ENOENT) return false;
  }
  // Only an empty directory goes: one put at the name since the check is refused.
  return ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace kelvo
