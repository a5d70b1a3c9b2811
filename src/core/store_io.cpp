// Contained, capped reads and atomic writes under the data root.
#include "core/store_io.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/fd.h"
#include "sys/fd_read.h"
#include "sys/file_ops.h"
#include "sys/file_type.h"
#include "sys/open_beneath.h"
#include "sys/proc_identity.h"
#include "sys/remove_own_dir.h"
#include "sys/replace_file.h"
#include "sys/temp_name.h"

namespace kelvo {

bool path_contained(const fs::path& path, const fs::path& root) {
  auto pi = path.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    // A trailing "/" makes an empty last component; it holds nothing to compare.
    if (ri->empty()) continue;
    if (pi == path.end() || *pi != *ri) return false;
  }
  return true;
}

CoreError list_error_to_core(const ListError& error, std::string label) {
  // A directory that could not be opened or read for want of memory is no broken store.
  if (error.error_number == ENOMEM)
    return CoreError{CoreErrorKind::Other, std::move(label), "out of memory"};
  const bool missing =
      error.kind == ListErrorKind::NotFound || error.kind == ListErrorKind::NotDirectory;
  return CoreError{missing ? CoreErrorKind::NotFound : CoreErrorKind::Io, std::move(label), {}};
}

CoreResult<fs::path> canonical_root(const fs::path& root) {
  std::optional<fs::path> out = resolved_path(root);
  if (!out) return core_err(CoreErrorKind::NotFound, path_label(root));
  return std::move(*out);
}

bool dir_contained(const fs::path& root, const fs::path& rel) {
  auto croot = canonical_root(root);
  if (!croot) return false;
  const std::optional<fs::path> dir = resolved_path(root / rel);
  return dir && path_contained(*dir, *croot);
}

namespace {

// The data root, opened once per thread: a command reads its files below one root, and
// resolving that root again for every file would cost two walks of the whole path each time.
// Per thread, because a loader's worker may have a descriptor table of its own, where a
// descriptor of another thread names nothing or something else. A failed open is not kept, so
// a root made later is found.
//
// Nothing of it has a destructor: a thread-local object with one registers it on the thread's
// first use, and the C library ends the whole process when that registration finds no memory
// left. A loading thread's own descriptor table goes with the thread, and the descriptor with
// it; on a thread that shares the table, the descriptor stays open until another root takes
// its place or the process ends. A root too long for the buffer is opened for each read.
struct OpenRoot {
  int fd = -1;
  size_t len = 0;
  char path[4096];
};

thread_local OpenRoot t_open_root;

// The root's descriptor: the thread's own, or one opened now into `own` when the root is too
// long to keep; below 0 when the root does not open.
int open_root(const fs::path& root, UniqueFd& own) {
  const std::string& p = root.native();
  OpenRoot& kept = t_open_root;
  if (kept.fd >= 0 && kept.len == p.size() && std::memcmp(kept.path, p.data(), p.size()) == 0) {
    return kept.fd;
  }
  UniqueFd fd = open_walk_root(root);
  if (!fd) return -1;
  if (p.size() > sizeof kept.path) {
    own = std::move(fd);
    return own.get();
  }
  {
    UniqueFd replaced(kept.fd);  // closed here
  }
  std::memcpy(kept.path, p.data(), p.size());
  kept.len = p.size();
  kept.fd = fd.release();
  return kept.fd;
}

CoreError read_error_to_core(const ReadError& e, const std::string& label) {
  switch (e.kind) {
    case ReadErrorKind::NotFound:
      return CoreError{CoreErrorKind::NotFound, label, {}};
    case ReadErrorKind::TooLarge:
      return CoreError{CoreErrorKind::TooLarge, label, {}};
    case ReadErrorKind::NotRegular:
    case ReadErrorKind::Io:
      break;
  }
  return CoreError{CoreErrorKind::Io, label, {}};
}

// The exact rule: the path with every link resolved lies inside the resolved root.
CoreResult<void> read_entity_checked(const fs::path& root, const fs::path& rel, std::string& out) {
  const std::string label = path_label(rel);
  const std::optional<fs::path> canon = resolved_path(root / rel);
  if (!canon) return core_err(CoreErrorKind::NotFound, label);
  auto croot = canonical_root(root);
  if (!croot) return forward_error(std::move(croot));
  if (!path_contained(*canon, *croot)) return core_err(CoreErrorKind::EscapesRoot, label);
  // A named pipe or a device in the file's place would hang the command or feed it forever:
  // only a regular file is read, and the cap holds whatever happens to it meanwhile.
  auto read = read_file_capped_at(kWorkingDirFd, canon->c_str(), kEntityCap, out);
  if (!read) return make_err(read_error_to_core(read.error(), label));
  return {};
}

}  // namespace

CoreResult<void> read_entity_into(const fs::path& root, const fs::path& rel, std::string& out) {
  out.clear();
  // A path the kernel resolves beneath the root is inside it by the exact rule too; only a
  // refusal needs the exact check, which also words every error.
  UniqueFd own_root;
  if (const int root_fd = open_root(root, own_root); root_fd >= 0) {
    UniqueFd fd = open_beneath(root_fd, rel.c_str());
    if (fd) {
      // Only a regular file is read: a pipe or a device could hang the command or feed it
      // forever. The cap holds whatever happens to the file meanwhile.
      const auto info = open_file_info(fd.get());
      if (!info || info->type != EntryType::File) {
        return core_err(CoreErrorKind::Io, path_label(rel));
      }
      auto read = read_fd_capped(fd.get(), kEntityCap, out);
      if (!read) return make_err(read_error_to_core(read.error(), path_label(rel)));
      return {};
    }
  }
  return read_entity_checked(root, rel, out);
}

CoreResult<std::string> read_entity_bytes(const fs::path& root, const fs::path& rel) {
  std::string out;
  auto read = read_entity_into(root, rel, out);
  if (!read) return forward_error(std::move(read));
  return out;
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

std::optional<fs::path> tracker_above(const fs::path& root) {
  std::error_code ec;
  const fs::path cwd = fs::absolute(root, ec).parent_path();
  if (ec) return std::nullopt;
  std::optional<fs::path> nearest;
  for (fs::path dir = cwd;; dir = dir.parent_path()) {
    if (!nearest && dir != cwd) {
      const fs::path tracker = dir / ".brelt";
      if (is_directory_following_links(tracker)) nearest = tracker;
    }
    // The repository's top: a .git directory, or the .git file of a linked worktree or a
    // submodule.
    if (entry_exists(dir / ".git")) return nearest;
    if (dir == dir.parent_path()) return std::nullopt;
  }
}

namespace {

// A write that would create the data root while the repository's tracker stands in a
// directory above would start a second tracker that nobody else sees. `init` makes a root on
// purpose and does not come here.
CoreResult<void> refuse_second_tracker(const fs::path& root) {
  if (const auto there = entry_info(root); there || !there.error().missing()) return {};
  const std::optional<fs::path> tracker = tracker_above(root);
  if (!tracker) return {};
  return core_err(
      CoreErrorKind::Other, path_label(root),
      "not here; the tracker is " + utf8_lossy(tracker->native()) + " (run kelvo there)");
}

// The directory root/rel_dir created with its ancestors (the data root included, unless the
// tracker lives above) and checked to lie inside the root; errors carry `label`.
CoreResult<void> prepare_dir(const fs::path& root, const fs::path& rel_dir,
                             const std::string& label) {
  for (const auto& comp : rel_dir) {
    if (comp == "..") return core_err(CoreErrorKind::EscapesRoot, label);
  }
  if (auto refused = refuse_second_tracker(root); !refused) return refused;
  const fs::path dir = root / rel_dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core_err(CoreErrorKind::Io, label);
  const std::optional<fs::path> cdir = resolved_path(dir);
  if (!cdir) return core_err(CoreErrorKind::Io, label);
  auto croot = canonical_root(root);
  if (!croot) return forward_error(std::move(croot));
  if (!path_contained(*cdir, *croot)) return core_err(CoreErrorKind::EscapesRoot, label);
  return {};
}

// The checks every write makes before it makes anything: the cap, no "..", the parent
// directory created and inside the root.
CoreResult<void> prepare_parent(const fs::path& root, const fs::path& rel, const std::string& label,
                                std::string_view bytes) {
  if (bytes.size() > kEntityCap) return core_err(CoreErrorKind::TooLarge, label);
  for (const auto& comp : rel) {
    if (comp == "..") return core_err(CoreErrorKind::EscapesRoot, label);
  }
  return prepare_dir(root, rel.parent_path(), label);
}

// The same, and no link at the target.
CoreResult<void> prepare_write(const fs::path& root, const fs::path& rel, std::string_view bytes) {
  const std::string label = path_label(rel);
  if (auto prepared = prepare_parent(root, rel, label, bytes); !prepared) return prepared;
  const auto target = entry_info(root / rel);
  if (target && target->type == EntryType::Symlink) {
    return core_err(CoreErrorKind::EscapesRoot, label);
  }
  return {};
}

// replace_file under the first temporary name beside `target` that is not taken. A temporary
// name can be guessed, and a checkout can hold a link planted there: a taken name is passed
// over for the next number, never written through (try_fresh_numbers).
ReplaceOutcome replace_at_free_temp_name(const fs::path& target, std::string_view bytes,
                                         const ReplaceOptions& options) {
  ReplaceOutcome done = ReplaceOutcome::Failed;
  auto tried = try_fresh_numbers(TempKind::StoreReplace, [&](uint64_t n, int) {
    const std::string suffix = temp_name("tmp.", n);
    const fs::path tmp =
        target.parent_path() / replace_extension_name(target.filename().native(), suffix);
    done = replace_file(target, tmp, bytes, options);
    if (done == ReplaceOutcome::TempTaken) return NameTry::Taken;
    return done == ReplaceOutcome::Replaced ? NameTry::Made : NameTry::Failed;
  });
  // Every name tried was taken: nothing was written.
  return !tried && tried.error() == FreshFailure::Taken ? ReplaceOutcome::TempTaken : done;
}

constexpr std::string_view kStagingSuffix = ".tmp";

std::string staging_name(const std::string& dir_name, ProcessId pid) {
  return "." + dir_name + "." + std::to_string(pid) + std::string(kStagingSuffix);
}

// The process that made a staging directory, read back from its name: none for a name of
// another form, which is nobody's to remove.
std::optional<ProcessId> staging_owner(std::string_view name) {
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(kStagingSuffix)) return {};
  name.remove_prefix(1);
  name.remove_suffix(kStagingSuffix.size());
  const size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return {};
  return pid_in_name(name.substr(dot + 1));
}

// Removes the staging directories that creates killed in the middle left in the data root,
// once their process is gone: tidiness, so every failure leaves things as they are.
void remove_dead_staging(const fs::path& root) {
  auto dir = DirReader::open(root);
  if (!dir) return;
  // Listed whole before anything goes.
  auto entries = list_dir_at(dir->fd(), ".");
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (e.type != EntryType::Dir) continue;
    const std::optional<ProcessId> owner = staging_owner(e.name);
    if (!owner || *owner == own_pid() || !process_gone(*owner)) continue;
    ignore_failure(remove_own_flat_dir(dir->fd(), e.name),
                   "a directory left in place stays out of every listing and out of git");
  }
}

}  // namespace

CoreResult<void> write_entity_atomic(const fs::path& root, const fs::path& rel,
                                     std::string_view bytes) {
  auto ready = prepare_write(root, rel, bytes);
  if (!ready) return ready;
  const fs::path target = root / rel;
  if (replace_at_free_temp_name(target, bytes, {}) != ReplaceOutcome::Replaced) {
    return core_err(CoreErrorKind::Io, path_label(rel));
  }
  flush_directory(target.parent_path());
  return {};
}

CoreResult<bool> create_entity_exclusive(const fs::path& root, const fs::path& rel,
                                         std::string_view bytes) {
  // Anything at the name, a link included, takes it; the move below re-checks atomically.
  if (entry_exists(root / rel)) return false;
  auto ready = prepare_write(root, rel, bytes);
  if (!ready) return Err<CoreError>{std::move(ready).error()};
  const fs::path target = root / rel;
  switch (replace_at_free_temp_name(target, bytes, {.keep_existing = true})) {
    case ReplaceOutcome::Replaced:
      flush_directory(target.parent_path());
      return true;
    case ReplaceOutcome::TargetExists:
      return false;
    case ReplaceOutcome::TempTaken:
    case ReplaceOutcome::Failed:
      break;
  }
  return core_err(CoreErrorKind::Io, path_label(rel));
}

CoreResult<void> write_new_entity_dir(const fs::path& root, const fs::path& rel_dir,
                                      std::string_view file_name, std::string_view bytes) {
  return write_new_entity_dir(root, rel_dir, {{file_name, bytes}});
}

CoreResult<void> write_new_entity_dir(const fs::path& root, const fs::path& rel_dir,
                                      const std::vector<NewEntityFile>& files) {
  const std::string first_label(files.empty() ? std::string_view("?") : files.front().name);
  for (const NewEntityFile& f : files) {
    if (auto prepared = prepare_parent(root, rel_dir, std::string(f.name), f.bytes); !prepared) {
      return prepared;
    }
  }
  if (files.empty()) {
    if (auto prepared = prepare_parent(root, rel_dir, first_label, {}); !prepared) return prepared;
  }
  const fs::path target = root / rel_dir;
  remove_dead_staging(root);
  // The name is the new directory's own, which is fresh (an id), and this process's id, so
  // that a later create can tell when the one that made it is gone; mkdir never reuses a
  // name, and nothing lists the data root itself. A killed write leaves it behind, out of every
  // listing and ignored by git through init's "*.tmp", until that later create removes it.
  const fs::path staging_rel = staging_name(target.filename().string(), own_pid());
  const fs::path staging = root / staging_rel;
  if (!make_new_dir(staging)) return core_err(CoreErrorKind::Io, first_label);
  CoreResult<void> written;
  size_t done = 0;
  for (; done < files.size() && written; ++done) {
    written = write_entity_atomic(root, staging_rel / files[done].name, files[done].bytes);
  }
  if (written && rename_path(staging, target)) {
    flush_directory(target.parent_path());
    return {};
  }
  // What is left of the staging directory is in no listing, and a later create removes it
  // once this process is gone: removing it here is tidiness only.
  for (size_t i = 0; i < done; ++i) {
    ignore_failure(remove_file(staging / files[i].name), "a later create removes what is left");
  }
  ignore_failure(remove_empty_dir(staging), "a later create removes what is left");
  if (!written) return written;
  return core_err(CoreErrorKind::Io, first_label);
}

namespace {

CoreResult<DirLock> lock_dir(const fs::path& dir, const std::string& label) {
  auto lock = DirLock::take(dir);
  if (!lock) return core_err(CoreErrorKind::Io, label);
  return std::move(*lock);
}

}  // namespace

CoreResult<DirLock> lock_entity_dir(const fs::path& root, const fs::path& rel_dir) {
  const fs::path dir = root / rel_dir;
  return lock_dir(dir, path_label(dir));
}

CoreResult<DirLock> lock_made_entity_dir(const fs::path& root, const fs::path& rel_dir,
                                         const std::string& label) {
  if (auto made = prepare_dir(root, rel_dir, label); !made) return forward_error(std::move(made));
  return lock_dir(root / rel_dir, label);
}

CoreResult<DirLock> lock_project_dir(const fs::path& root) {
  const fs::path parent = root.parent_path();
  const fs::path dir = parent.empty() ? fs::path(".") : parent;
  return lock_dir(dir, path_label(dir));
}

CoreResult<StoreTurn> take_store_turn(const fs::path& root, const fs::path& rel_dir,
                                      const std::string& label) {
  if (auto made = prepare_dir(root, rel_dir.parent_path(), label); !made) {
    return forward_error(std::move(made));
  }
  const fs::path dir = root / rel_dir;
  auto lock = DirLock::take_made(dir);
  if (!lock) return core_err(CoreErrorKind::Io, label);
  return StoreTurn(std::move(*lock), dir);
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
