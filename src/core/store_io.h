// The data root and the two ways every entity file reaches the disk: the capped, contained
// read and the capped, contained, atomic replacement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "sys/dir_list.h"
#include "sys/dir_lock.h"

namespace kelvo {

namespace fs = std::filesystem;

inline constexpr size_t kEntityCap = 262144;

CoreResult<fs::path> canonical_root(const fs::path& root);

// The file root/rel when it is a regular file of at most kEntityCap bytes that lies inside the
// root once every link is resolved: NotFound when nothing is there, EscapesRoot when it lies
// outside, TooLarge above the cap, Io for anything else; each labelled with the file's name.
CoreResult<std::string> read_entity_bytes(const fs::path& root, const fs::path& rel);
// The same into `out`, whose storage is reused: a caller reading many files keeps one buffer.
CoreResult<void> read_entity_into(const fs::path& root, const fs::path& rel, std::string& out);

CoreResult<void> write_entity_atomic(const fs::path& root, const fs::path& rel,
                                     std::string_view bytes);

// The same checks and writing, but the file only comes into being when nothing exists at its
// name: false, and nothing written, when the name is taken (also by a link).
CoreResult<bool> create_entity_exclusive(const fs::path& root, const fs::path& rel,
                                         std::string_view bytes);

// Writes `bytes` as the file `file_name` of the new directory `rel_dir`, which appears whole or
// not at all: the directory is filled under a name beside the data root's entries that no
// listing reads, then renamed into place. What killed creates left under such names is removed
// first, once their process is gone. Errors as write_entity_atomic's, labelled with
// `file_name`; a directory already at `rel_dir` that holds anything is an Io error.
CoreResult<void> write_new_entity_dir(const fs::path& root, const fs::path& rel_dir,
                                      std::string_view file_name, std::string_view bytes);

// One file of a new directory: its name in the directory and its bytes.
struct NewEntityFile {
  std::string_view name;
  std::string_view bytes;
};
// The same for a directory that appears with several files, written in the order given; an
// error is labelled with the file it concerns.
CoreResult<void> write_new_entity_dir(const fs::path& root, const fs::path& rel_dir,
                                      const std::vector<NewEntityFile>& files);

// The advisory locks that commands which read a file, change it and write it back hold from
// the read to the rename, so that concurrent commands do not lose each other's changes. A
// command takes one lock at most: a second open of the same directory would wait for the
// first. Not held when the directory is missing: then there is nothing to change. A directory
// that is there but cannot be opened, or a lock the system refuses, is an Io error labelled
// with the directory's name.
//
// The lock of the files directly in `rel_dir` (an issue's directory, the tasks directory).
CoreResult<DirLock> lock_entity_dir(const fs::path& root, const fs::path& rel_dir);
// The same for a command that must hold the lock from before its first write there: the
// directory is made first, as a write would make it (the data root included, with the same
// checks); errors are labelled with `label`, the name of the file that the write goes to.
CoreResult<DirLock> lock_made_entity_dir(const fs::path& root, const fs::path& rel_dir,
                                         const std::string& label);
// The lock of the registries directly under the data root, taken on the directory that holds
// the data root, which is there before the first write creates the root; `init` takes the
// same lock for the files it lays out, and the creates of numbered records (issues, pull
// requests) take it from their created time to their write.
CoreResult<DirLock> lock_project_dir(const fs::path& root);

// The turn of one decision that commands must take one at a time, such as whether a change
// has landed: the lock of `rel_dir`, a directory made for it alone, with its parents made and
// checked as a write makes them. Waits for the turn; the holder removes the directory when it
// gives the turn back, so that turns leave nothing (one killed holding it leaves it empty, which
// git never stages, for the next holder to remove). Errors are labelled with `label`.
class StoreTurn {
 public:
  StoreTurn(StoreTurn&&) noexcept = default;
  StoreTurn& operator=(StoreTurn&&) = delete;
  ~StoreTurn() { give_back(); }
  // Gives the turn back before the owner goes.
  void give_back() { lock_.release_removing(dir_); }

 private:
  friend CoreResult<StoreTurn> take_store_turn(const fs::path&, const fs::path&,
                                               const std::string&);
  StoreTurn(DirLock lock, fs::path dir) : lock_(std::move(lock)), dir_(std::move(dir)) {}
  DirLock lock_;
  fs::path dir_;
};
CoreResult<StoreTurn> take_store_turn(const fs::path& root, const fs::path& rel_dir,
                                      const std::string& label);

// The nearest `.brelt` directory above the working directory (the root's parent), looked for
// up to the repository's top, the nearest directory holding `.git` (a file or a directory);
// nothing outside a repository or when there is none. A write that would create a missing
// data root refuses while there is one.
std::optional<fs::path> tracker_above(const fs::path& root);

// The file name with its extension replaced by `suffix` (or `suffix` appended after a "."
// when the name has no extension).
std::string replace_extension_name(std::string_view file_name, std::string_view suffix);

// A store directory that could not be listed, as the store tells it, labelled `label`: NotFound
// only when there is no such directory (it or one on the way is missing, or a file stands in
// its place), so that a listing shows nothing only where nothing is; out of memory as such;
// any other failure (no descriptors left, a failing device) is Io, since the records it holds
// are there all the same.
CoreError list_error_to_core(const ListError& error, std::string label);

// Whether `path` equals `root` or lies below it, compared by components.
bool path_contained(const fs::path& path, const fs::path& root);
// Whether the directory root/rel exists and lies inside the root once links are resolved:
// then its regular files, opened relative to it without following a link, are contained.
bool dir_contained(const fs::path& root, const fs::path& rel);

fs::path issue_file_path(std::string_view id);
fs::path pr_file_path(std::string_view id);
fs::path pr_patch_path(std::string_view id);
fs::path pr_reviews_dir(std::string_view id);
fs::path release_file_path(std::string_view version);

}  // namespace kelvo
