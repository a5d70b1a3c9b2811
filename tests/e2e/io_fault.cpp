// A fault for the I/O-fault harness, loaded into kelvo with LD_PRELOAD: it counts the calls
// through which kelvo makes or changes files and starts children (opens, pipes, writes to
// regular files, renames, links, directories made, flushes, truncations, spawns) and fails one of
// them with the errno $KELVO_IO_FAULT_ERRNO names, the way a full disk, a process out of
// descriptors, a failing device or a spawn out of memory would fail it.
//
// A call's place is its kind and what it names, with what changes from run to run written alike:
// the round's directory $KELVO_IO_FAULT_BASE as "$BASE", an id as "<id>", a hash as "<hex>", a
// number as "#". The call failed is time $KELVO_IO_FAULT_TIME of place $KELVO_IO_FAULT_PLACE, so
// that the same point fails in another round whatever else ran before it (the other processes
// /proc shows, the order of loading threads). Every counted call goes to the file
// $KELVO_IO_FAULT_TRACE, one line each, "<number>\t<place>\t<what it named>\t<errno it failed with,
// or nothing>": a run without a fault tells the places, a faulted run the point it hit.
//
// Only kelvo is counted: the module takes its variables and LD_PRELOAD out of the environment as
// it loads, so git, sh and docker started by kelvo run unfaulted. Its standard streams are never
// failed: a write counts only on a regular file other than the trace.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The errno each kind of call may fail with: the harness asks for one, a call that could not
// fail that way fails with the first of its own.
enum Kind { kOpen, kOpenCreate, kPipe, kWrite, kName, kFlush, kTruncate, kSpawn };

constexpr int kAllowed[][3] = {
    /* kOpen */ {EMFILE, EIO, 0},
    /* kOpenCreate */ {ENOSPC, EMFILE, EIO},
    /* kPipe */ {EMFILE, 0, 0},
    /* kWrite */ {ENOSPC, EIO, 0},
    /* kName: rename, link, mkdir */ {ENOSPC, EIO, 0},
    /* kFlush */ {EIO, ENOSPC, 0},
    /* kTruncate */ {EIO, 0, 0},
    /* kSpawn */ {ENOMEM, EMFILE, 0},
};

struct NamedErrno {
  const char* name;
  int value;
};
constexpr NamedErrno kNames[] = {
    {"ENOSPC", ENOSPC}, {"EMFILE", EMFILE}, {"EIO", EIO}, {"ENOMEM", ENOMEM}};

const char* errno_name(int e) {
  for (const NamedErrno& n : kNames) {
    if (n.value == e) return n.name;
  }
  return "?";
}

constexpr size_t kLine = 1400;

std::atomic<long> calls{0};
std::atomic<long> place_times{0};
char fault_place[kLine] = "";  // empty: count only
long fault_time = 0;
int wanted_errno = EIO;
char base[1024] = "";
size_t base_size = 0;
int trace_fd = -1;

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Appends `text` with line breaks and tabs made "?": one call, one line of fields.
void put(char* line, size_t& at, size_t cap, const char* text) {
  for (; *text != '\0' && at + 1 < cap; ++text) {
    line[at++] = (*text == '\n' || *text == '\r' || *text == '\t') ? '?' : *text;
  }
  line[at] = '\0';
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether an id (8-4-4-4-12 hexadecimal digits) starts at `s`.
bool id_at(const char* s) {
  for (int i = 0; i < 36; ++i) {
    if (s[i] == '\0') return false;
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex(s[i])) return false;
  }
  return true;
}

// The length of the run of hexadecimal digits at `s`: a hash of 12 or more is written alike.
size_t hex_run(const char* s) {
  size_t n = 0;
  while (hex(s[n])) ++n;
  return n;
}

// What `text` names, written alike from run to run.
void normalize(const char* text, char* out, size_t cap) {
  size_t at = 0;
  out[0] = '\0';
  while (*text != '\0' && at + 1 < cap) {
    if (base_size > 0 && std::strncmp(text, base, base_size) == 0) {
      put(out, at, cap, "$BASE");
      text += base_size;
    } else if (id_at(text)) {
      put(out, at, cap, "<id>");
      text += 36;
    } else if (size_t n = hex_run(text); n >= 12) {
      put(out, at, cap, "<hex>");
      text += n;
    } else if (*text >= '0' && *text <= '9') {
      put(out, at, cap, "#");
      while (*text >= '0' && *text <= '9') ++text;
    } else {
      const char one[2] = {*text++, '\0'};
      put(out, at, cap, one);
    }
  }
}

// Whether a call comes from a sanitizer's runtime (its leak check and type checks make pipes
// of their own): those are no calls of kelvo's, and are neither counted nor failed.
bool from_sanitizer(const void* caller) {
  Dl_info info;
  if (::dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
  return std::strstr(info.dli_fname, "libasan") != nullptr ||
         std::strstr(info.dli_fname, "libubsan") != nullptr ||
         std::strstr(info.dli_fname, "liblsan") != nullptr;
}

// Counts a call of kind `kind` from `caller` that names `what`: the errno it is to fail with,
// or 0.
int count(const void* caller, const char* call, Kind kind, const char* what) {
  if (from_sanitizer(caller)) return 0;
  const long number = ++calls;
  char place[kLine];
  size_t at = 0;
  put(place, at, sizeof place, call);
  put(place, at, sizeof place, " ");
  normalize(what != nullptr ? what : "-", place + at, sizeof place - at);
  int failed = 0;
  if (fault_place[0] != '\0' && std::strcmp(place, fault_place) == 0 &&
      ++place_times == fault_time) {
    failed = kAllowed[kind][0];
    for (int e : kAllowed[kind]) {
      if (e == wanted_errno) failed = e;
    }
  }
  if (trace_fd >= 0) {
    char line[3 * kLine];
    size_t n = 0;
    char head[32];
    std::snprintf(head, sizeof head, "%ld", number);
    put(line, n, sizeof line, head);
    line[n++] = '\t';
    put(line, n, sizeof line - 32, place);
    line[n++] = '\t';
    put(line, n, sizeof line - 32, what != nullptr ? what : "-");
    line[n++] = '\t';
    put(line, n, sizeof line - 1, failed != 0 ? errno_name(failed) : "");
    line[n++] = '\n';
    ::syscall(SYS_write, trace_fd, line, n);
  }
  return failed;
}

// A call on two paths names both.
int count2(const void* caller, const char* call, Kind kind, const char* from, const char* to) {
  char what[2 * kLine];
  size_t at = 0;
  put(what, at, sizeof what, from);
  put(what, at, sizeof what, " -> ");
  put(what, at, sizeof what, to);
  return count(caller, call, kind, what);
}

// The path an open descriptor names, for the trace of a write.
void fd_path(int fd, char* out, size_t cap) {
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, out, cap - 1);
  out[n > 0 ? n : 0] = '\0';
}

// Whether a write to `fd` counts: a regular file, never a standard stream nor the trace.
bool counted_fd(int fd) {
  if (fd <= 2 || fd == trace_fd) return false;
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int count_fd(const void* caller, const char* call, Kind kind, int fd) {
  char path[1024];
  fd_path(fd, path, sizeof path);
  return count(caller, call, kind, path);
}

// The program and its first arguments, for the trace of a spawn.
const char* first_words(const char* program, char* const argv[], char* out, size_t cap) {
  size_t at = 0;
  put(out, at, cap, program);
  for (int i = 1; argv != nullptr && i < 4 && argv[i - 1] != nullptr && argv[i] != nullptr; ++i) {
    put(out, at, cap, " ");
    put(out, at, cap, argv[i]);
  }
  return out;
}

// Opens that make a file are traced as "create", the others as "open".
const char* open_name(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? "create" : "open";
}

Kind open_kind(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? kOpenCreate : kOpen;
}

__attribute__((constructor)) void load() {
  const char* place = std::getenv("KELVO_IO_FAULT_PLACE");
  const char* time = std::getenv("KELVO_IO_FAULT_TIME");
  const char* name = std::getenv("KELVO_IO_FAULT_ERRNO");
  const char* path = std::getenv("KELVO_IO_FAULT_TRACE");
  const char* dir = std::getenv("KELVO_IO_FAULT_BASE");
  if (place != nullptr) std::snprintf(fault_place, sizeof fault_place, "%s", place);
  if (time != nullptr) fault_time = std::atol(time);
  if (name != nullptr) {
    for (const NamedErrno& n : kNames) {
      if (std::strcmp(n.name, name) == 0) wanted_errno = n.value;
    }
  }
  if (dir != nullptr && std::strlen(dir) < sizeof base) {
    std::snprintf(base, sizeof base, "%s", dir);
    base_size = std::strlen(base);
  }
  if (path != nullptr) {
    trace_fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  // The children kelvo starts get none of it.
  for (const char* variable :
       {"LD_PRELOAD", "KELVO_IO_FAULT_PLACE", "KELVO_IO_FAULT_TIME", "KELVO_IO_FAULT_ERRNO",
        "KELVO_IO_FAULT_TRACE", "KELVO_IO_FAULT_BASE"}) {
    ::unsetenv(variable);
  }
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto next = real<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (int e = count(__builtin_return_address(0), open_name(flags), open_kind(flags), path)) {
    errno = e;
    return -1;
  }
  return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static const auto next = real<int (*)(const char*, int, ...)>("open64");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (int e = count(__builtin_return_address(0), open_name(flags), open_kind(flags), path)) {
    errno = e;
    return -1;
  }
  return next(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  static const auto next = real<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (int e = count(__builtin_return_address(0), open_name(flags), open_kind(flags), path)) {
    errno = e;
    return -1;
  }
  return next(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  static const auto next = real<int (*)(int, const char*, int, ...)>("openat64");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (int e = count(__builtin_return_address(0), open_name(flags), open_kind(flags), path)) {
    errno = e;
    return -1;
  }
  return next(dir, path, flags, mode);
}

// openat2 has no wrapper in the C library: kelvo calls it through syscall().
long syscall(long number, ...) {
  static const auto next = real<long (*)(long, ...)>("syscall");
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_openat2) {
    const auto* how = reinterpret_cast<const unsigned long long*>(a[2]);
    const int flags = how != nullptr ? static_cast<int>(how[0]) : 0;
    if (int e = count(__builtin_return_address(0), open_name(flags), open_kind(flags),
                      reinterpret_cast<const char*>(a[1]))) {
      errno = e;
      return -1;
    }
  }
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int pipe(int fds[2]) {
  static const auto next = real<int (*)(int*)>("pipe");
  if (int e = count(__builtin_return_address(0), "pipe", kPipe, nullptr)) {
    errno = e;
    return -1;
  }
  return next(fds);
}

int pipe2(int fds[2], int flags) {
  static const auto next = real<int (*)(int*, int)>("pipe2");
  if (int e = count(__builtin_return_address(0), "pipe", kPipe, nullptr)) {
    errno = e;
    return -1;
  }
  return next(fds, flags);
}

ssize_t write(int fd, const void* bytes, size_t n) {
  static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (counted_fd(fd)) {
    if (int e = count_fd(__builtin_return_address(0), "write", kWrite, fd)) {
      errno = e;
      return -1;
    }
  }
  return next(fd, bytes, n);
}

ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at, size_t n,
                        unsigned int flags) {
  static const auto next =
      real<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned int)>("copy_file_range");
  if (counted_fd(out)) {
    if (int e = count_fd(__builtin_return_address(0), "copy_file_range", kWrite, out)) {
      errno = e;
      return -1;
    }
  }
  return next(in, in_at, out, out_at, n, flags);
}

int rename(const char* from, const char* to) {
  static const auto next = real<int (*)(const char*, const char*)>("rename");
  if (int e = count2(__builtin_return_address(0), "rename", kName, from, to)) {
    errno = e;
    return -1;
  }
  return next(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  if (int e = count2(__builtin_return_address(0), "rename", kName, from, to)) {
    errno = e;
    return -1;
  }
  return next(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static const auto next =
      real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  if (int e = count2(__builtin_return_address(0), "rename", kName, from, to)) {
    errno = e;
    return -1;
  }
  return next(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  static const auto next = real<int (*)(const char*, const char*)>("link");
  if (int e = count2(__builtin_return_address(0), "link", kName, from, to)) {
    errno = e;
    return -1;
  }
  return next(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static const auto next = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (int e = count2(__builtin_return_address(0), "link", kName, from, to)) {
    errno = e;
    return -1;
  }
  return next(from_dir, from, to_dir, to, flags);
}

int mkdir(const char* path, mode_t mode) {
  static const auto next = real<int (*)(const char*, mode_t)>("mkdir");
  if (int e = count(__builtin_return_address(0), "mkdir", kName, path)) {
    errno = e;
    return -1;
  }
  return next(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  static const auto next = real<int (*)(int, const char*, mode_t)>("mkdirat");
  if (int e = count(__builtin_return_address(0), "mkdir", kName, path)) {
    errno = e;
    return -1;
  }
  return next(dir, path, mode);
}

int fsync(int fd) {
  static const auto next = real<int (*)(int)>("fsync");
  if (int e = count_fd(__builtin_return_address(0), "fsync", kFlush, fd)) {
    errno = e;
    return -1;
  }
  return next(fd);
}

int fdatasync(int fd) {
  static const auto next = real<int (*)(int)>("fdatasync");
  if (int e = count_fd(__builtin_return_address(0), "fsync", kFlush, fd)) {
    errno = e;
    return -1;
  }
  return next(fd);
}

int ftruncate(int fd, off_t size) {
  static const auto next = real<int (*)(int, off_t)>("ftruncate");
  if (int e = count_fd(__builtin_return_address(0), "ftruncate", kTruncate, fd)) {
    errno = e;
    return -1;
  }
  return next(fd, size);
}

// A spawn fails as the C library reports it: the error number returned, nothing started.
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  static const auto next =
      real<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                   char* const*, char* const*)>("posix_spawn");
  char words[512];
  if (int e = count(__builtin_return_address(0), "spawn", kSpawn,
                    first_words(path, argv, words, sizeof words)))
    return e;
  return next(pid, path, actions, attr, argv, envp);
}

int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  static const auto next =
      real<int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                   char* const*, char* const*)>("posix_spawnp");
  char words[512];
  if (int e = count(__builtin_return_address(0), "spawn", kSpawn,
                    first_words(file, argv, words, sizeof words)))
    return e;
  return next(pid, file, actions, attr, argv, envp);
}

// A child started held is forked: it fails as a spawn does, nothing started.
pid_t fork() {
  static const auto next = real<pid_t (*)()>("fork");
  if (int e = count(__builtin_return_address(0), "spawn", kSpawn, "held child")) {
    errno = e;
    return -1;
  }
  return next();
}

}  // extern "C"
