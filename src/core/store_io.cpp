// Contained, capped reads and atomic writes under the data root.
#include "core/store_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "sys/replace_file.h"

namespace kelvo {

namespace {

std::atomic<uint64_t> g_temp_counter{0};

// realpath(3): every link, "." and ".." resolved; fails when anything on the way is missing.
bool canonicalize(const fs::path& p, fs::path& out) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return false;
  out = fs::path(r);
  std::free(r);
  return true;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

uint64_t temp_names_taken() { return g_temp_counter.load(); }

bool path_contained(const fs::path& path, const fs::path& root) {
  auto pi = path.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    // A trailing "/" makes an empty last component; it holds nothing to compare.
    if (ri->empty()) continue;
    if (pi == path.end() || *pi != *ri) return false;
  }
  return true;
}

CoreResult<fs::path> canonical_root(const fs::path& root) {
  fs::path out;
  if (!canonicalize(root, out)) return core_err(CoreErrorKind::NotFound, path_label(root));
  return out;
}

CoreResult<std::string> read_entity_bytes(const fs::path& root, const fs::path& rel) {
  const std::string label = path_label(rel);
  fs::path canon;
  if (!canonicalize(root / rel, canon)) return core_err(CoreErrorKind::NotFound, label);
  auto croot = canonical_root(root);
  if (!croot) return Err<CoreError>{std::move(croot).error()};
  if (!path_contained(canon, *croot)) return core_err(CoreErrorKind::EscapesRoot, label);
  struct stat st;
  if (::stat(canon.c_str(), &st) != 0) return core_err(CoreErrorKind::NotFound, label);
  if (static_cast<uint64_t>(st.st_size) > kEntityCap) {
    return core_err(CoreErrorKind::TooLarge, label);
  }
  // Only a regular file has an end to read to: a named pipe or a device in the file's place
  // would hang the command or feed it forever. Opening without blocking keeps a pipe swapped
  // in after the stat from stalling the open itself.
  Fd fd(::open(canon.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return core_err(CoreErrorKind::Io, label);
  struct stat fst;
  if (::fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
    return core_err(CoreErrorKind::Io, label);
  }
  std::string data;
  // One byte more than the cap tells a file that grew since its size was read.
  data.resize(kEntityCap + 1);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core_err(CoreErrorKind::Io, label);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kEntityCap) return core_err(CoreErrorKind::TooLarge, label);
  data.resize(got);
  data.shrink_to_fit();
  return data;
}

std::string replace_extension_name(std::string_view name, std::string_view suffix) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    std::string out(name);
    out += '.';
    out += suffix;
    return out;
  }
  std::string out(name.substr(0, dot + 1));
  out += suffix;
  return out;
}

namespace {

// The checks every write makes before it touches the target: the cap, no "..", the parent
// directory created and inside the root, no link at the target.
CoreResult<void> prepare_write(const fs::path& root, const fs::path& rel, std::string_view bytes) {
  const std::string label = path_label(rel);
  if (bytes.size() > kEntityCap) return core_err(CoreErrorKind::TooLarge, label);
  for (const auto& comp : rel) {
    if (comp == "..") return core_err(CoreErrorKind::EscapesRoot, label);
  }
  const fs::path target = root / rel;
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return core_err(CoreErrorKind::Io, label);
  fs::path cparent;
  if (!canonicalize(parent, cparent)) return core_err(CoreErrorKind::Io, label);
  auto croot = canonical_root(root);
  if (!croot) return Err<CoreError>{std::move(croot).error()};
  if (!path_contained(cparent, *croot)) return core_err(CoreErrorKind::EscapesRoot, label);
  struct stat lst;
  if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    return core_err(CoreErrorKind::EscapesRoot, label);
  }
  return {};
}

// Offers temporary names beside `target` to `attempt` until one is not taken. A temporary
// name can be guessed, and a checkout can hold a link planted there: a taken name is passed
// over for the next number, never written through. `attempt` returns true when the name was
// free (whatever came of the write).
template <typename F>
void with_free_temp_name(const fs::path& target, F&& attempt) {
  const std::string pid = std::to_string(::getpid());
  for (;;) {
    uint64_t n = g_temp_counter.fetch_add(1);
    std::string suffix = "tmp." + pid + "-" + std::to_string(n);
    const fs::path tmp =
        target.parent_path() / replace_extension_name(target.filename().native(), suffix);
    if (attempt(tmp)) return;
  }
}

void sync_parent(const fs::path& target) {
  Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

CoreResult<void> write_entity_atomic(const fs::path& root, const fs::path& rel,
                                     std::string_view bytes) {
  auto ready = prepare_write(root, rel, bytes);
  if (!ready) return ready;
  const fs::path target = root / rel;
  ReplaceOutcome done = ReplaceOutcome::Failed;
  with_free_temp_name(target, [&](const fs::path& tmp) {
    done = replace_file_at_free_name(target, tmp, bytes);
    return done != ReplaceOutcome::NameTaken;
  });
  if (done != ReplaceOutcome::Replaced) return core_err(CoreErrorKind::Io, path_label(rel));
  sync_parent(target);
  return {};
}

CoreResult<bool> create_entity_exclusive(const fs::path& root, const fs::path& rel,
                                         std::string_view bytes) {
  // Anything at the name, a link included, takes it; the move below re-checks atomically.
  struct stat lst;
  if (::lstat((root / rel).c_str(), &lst) == 0) return false;
  auto ready = prepare_write(root, rel, bytes);
  if (!ready) return Err<CoreError>{std::move(ready).error()};
  const fs::path target = root / rel;
  CreateOutcome done = CreateOutcome::Failed;
  with_free_temp_name(target, [&](const fs::path& tmp) {
    done = create_file_no_replace(target, tmp, bytes);
    return done != CreateOutcome::TempTaken;
  });
  switch (done) {
    case CreateOutcome::Created:
      sync_parent(target);
      return true;
    case CreateOutcome::Exists:
      return false;
    case CreateOutcome::TempTaken:
    case CreateOutcome::Failed:
      break;
  }
  return core_err(CoreErrorKind::Io, path_label(rel));
}

fs::path issue_file_path(std::string_view id) {
  return fs::path("issues") / std::string(id) / "issue.md";
}
fs::path pr_file_path(std::string_view id) { return fs::path("prs") / std::string(id) / "pr.md"; }
fs::path pr_patch_path(std::string_view id) {
  return fs::path("prs") / std::string(id) / "patch.diff";
}
fs::path pr_reviews_dir(std::string_view id) {
  return fs::path("prs") / std::string(id) / "reviews";
}
fs::path release_file_path(std::string_view version) {
  return fs::path("releases") / (std::string(version) + ".md");
}

}  // namespace kelvo
