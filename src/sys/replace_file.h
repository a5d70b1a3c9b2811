// Whole-file replacement by rename: the bytes go to a temporary file beside the target, reach
// the disk, then take its place. The temporary file is always created new: a name already
// taken, by a file or by a symbolic link planted there, is never written through.
#pragma once

#include <filesystem>
#include <string_view>

namespace kelvo {

enum class ReplaceOutcome {
  Replaced,
  NameTaken,  // something already lies at the temporary name; nothing was touched
  Failed,     // the target is unchanged
};

// Writes `bytes` to `tmp`, created new, flushes and closes it, and renames it over `target`.
// For temporary names that anyone could guess: the caller moves on to another name when
// this one is taken.
ReplaceOutcome replace_file_at_free_name(const std::filesystem::path& target,
                                         const std::filesystem::path& tmp, std::string_view bytes);

// The same for a temporary name that is this writer's alone while it runs (its directory's
// lock is held, or the name is unique): whatever lies there was left by an interrupted run and
// is removed first, a link as a link. Returns false on any failure; the target is then
// unchanged.
bool replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                  std::string_view bytes);

enum class CreateOutcome {
  Created,
  Exists,     // something lies at the target; nothing was touched
  TempTaken,  // something already lies at the temporary name; nothing was touched
  Failed,
};

// Writes `bytes` to `tmp`, created new as replace_file_at_free_name does, flushes and closes
// it, and moves it to `target` only when nothing is there: an existing target, also one that
// appears while this runs, is never replaced (Exists). A `tmp` this call created is gone
// afterwards in every case.
CreateOutcome create_file_no_replace(const std::filesystem::path& target,
                                     const std::filesystem::path& tmp, std::string_view bytes);

// Creates `path` new (never through an existing name or a link) and writes `bytes` to it.
// Exists when something already lies there (nothing was touched); on Failed the file
// this call created is removed again.
CreateOutcome write_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kelvo
