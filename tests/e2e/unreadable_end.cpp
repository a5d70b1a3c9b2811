// A fault for end-to-end tests, loaded into kelvo with LD_PRELOAD: reading a directory whose
// last path component is $KELVO_TEST_UNREADABLE_END gives every entry and then, where the
// directory would end, fails with EIO, as a directory that cannot be read to its end does.
// No file system here can be made to fail that way on its own.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" struct dirent* readdir(DIR* dir) {
  using Readdir = struct dirent* (*)(DIR*);
  static const Readdir real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  struct dirent* entry = real(dir);
  if (entry != nullptr || errno != 0) return entry;
  const char* failing = std::getenv("KELVO_TEST_UNREADABLE_END");
  if (failing == nullptr) return nullptr;
  char link[64];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", ::dirfd(dir));
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return nullptr;
  path[n] = '\0';
  const char* last = std::strrchr(path, '/');
  if (std::strcmp(last != nullptr ? last + 1 : path, failing) == 0) errno = EIO;
  return nullptr;
}
