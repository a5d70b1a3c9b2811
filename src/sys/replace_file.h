// Whole-file replacement by rename: the content goes to a temporary file beside the target,
// reaches the disk, then takes its place, so that a reader sees the old file or the new one,
// never a part. Every writer of whole files goes through here; the temporary file is always
// created new (a name already taken, by a file or by a symbolic link planted there, is never
// written through), and it is gone again after any failure.
#pragma once

#include <concepts>
#include <filesystem>
#include <span>
#include <string_view>

#include "sys/result.h"
#include "sys/temp_name.h"

namespace kelvo {

// What a writer puts in its file: bytes, or the whole of files already open (each from its
// start), one after the other.
class FileContent {
 public:
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> FileContent(const S& bytes)
      : bytes_(bytes) {}
  static FileContent contents_of(std::span<const int> fds) { return FileContent(fds); }

  // Writes the content to `fd`; false when a write or a read fails.
  bool write_to(int fd) const;

 private:
  explicit FileContent(std::span<const int> fds) : fds_(fds) {}
  std::string_view bytes_;
  std::span<const int> fds_;
};

// How the temporary file reaches the disk before the rename.
enum class Flush {
  Required,    // flushed; a failing flush fails the write
  BestEffort,  // flushed; a failing flush is let pass
  None,        // not flushed: a hint that is rewritten often and matters little if lost
};

struct ReplaceOptions {
  // The temporary name is this writer's alone while it runs (its directory's lock is held, or
  // its runs take turns): whatever lies there was left by an interrupted run and is removed
  // first, a link as a link. Otherwise a taken name is reported and left as it is, for
  // temporary names that anyone could guess: the caller moves on to another name.
  bool reclaim_temp = false;
  Flush flush = Flush::Required;
  // The target comes into being only when nothing is there: an existing target, also one that
  // appears while this runs, is never replaced.
  bool keep_existing = false;
  // The content is written to a file without a name and given one only once it is whole and
  // flushed: the target's own with keep_existing, so no other name ever shows it; otherwise
  // the temporary name, renamed over the target at once, so that a killed writer leaves it
  // there only between those two calls rather than for the whole write. For names outside
  // any .gitignore line yet, which git would stage. Where the system has no files without a
  // name, or cannot link them, the write goes through the temporary name as without it.
  bool unnamed_until_whole = false;
};

enum class ReplaceOutcome {
  Replaced,
  TempTaken,     // something lies at the temporary name; nothing was touched
  TargetExists,  // with keep_existing: something lies at the target; it was not touched
  Failed,        // the target is unchanged
};

// Writes `content` to `tmp` (created new, mode 0666 before the umask), flushes it as `options`
// say, closes it and renames it over `target`. The temporary file does not outlive the call,
// whatever the outcome.
ReplaceOutcome replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                            const FileContent& content, const ReplaceOptions& options = {});

// replace_file with the content unnamed until whole and the temporary name reclaimed, for a
// writer that takes turns with the others of `tmp`: where nothing lies at `target`, the file
// comes into being under no other name at all; otherwise `tmp` names it from the moment it is
// whole to its rename. Whether the target holds the content now.
bool replace_unnamed_until_whole(const std::filesystem::path& target,
                                 const std::filesystem::path& tmp, const FileContent& content);

// Flushes the entries of the directory `dir` (a rename in it) to the disk, as far as the
// system lets it: a failure leaves only the rename's durability to the system's own time.
void flush_directory(const std::filesystem::path& dir);

// Creates `path` new (never through an existing name or a link), mode 0600 before the umask,
// and writes `bytes` to it, without a flush: for scratch files that end with the command.
// Taken when something already lies there (nothing was touched); Failed otherwise, the file
// this call created removed again.
Result<void, FreshFailure> write_new_file(const std::filesystem::path& path,
                                          std::string_view bytes);

}  // namespace kelvo
