// The one temporary-name maker: the temporary directory, names made of a prefix, the process
// id and a number from a process-wide counter that each kind of name has to itself, and the one
// bounded way fresh entries are made at such names (and at any other names that are tried in
// turn).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "sys/fd.h"
#include "sys/file_ops.h"
#include "sys/result.h"

namespace kelvo {

// Each family of temporary names counts from 0 on its own.
enum class TempKind {
  StoreReplace,  // the store's replacement files beside their targets
  PrMerge,       // the pull-request merge's worktree and patch file
  MergeGate,     // the merge gate's worktree, patch file, zip extraction and step record
  ReleaseBuild,  // the release build's worktree
  CiOutput,      // a CI step's output files, where unnamed files cannot be made
};

// The value of TMPDIR, or "/tmp" when it is unset or empty (an empty one would put scratch
// files in the current directory).
std::string temp_dir();

// `name` inside the temporary directory.
std::filesystem::path temp_path(std::string_view name);

// The next number of the kind's counter (0 first); safe from any thread.
uint64_t next_temp_number(TempKind kind);

// How many numbers of the kind have been taken in this process.
uint64_t temp_numbers_taken(TempKind kind);

// "<prefix><pid>-<n>", or "<prefix><pid>-<middle>-<n>" when `middle` is not empty; the
// process id keeps two processes that take the same number apart.
std::string temp_name(std::string_view prefix, uint64_t n, std::string_view middle = {});

// Why nothing was made at a name: something already lies there (a file, a directory, a link,
// a dangling one included), or the system refused for another reason.
enum class FreshFailure { Taken, Failed };

// Names can be guessed, so a name that something already holds is passed over for the next,
// never used. A run of taken names is no accident but something planting them: after this many
// the maker gives up.
inline constexpr int kFreshNameTries = 64;

// One try of a maker at one name: its entries made, its name taken (whatever it made at this
// try is gone again), or a failure that another name would not mend.
enum class NameTry { Made, Taken, Failed };

inline NameTry name_try(FreshFailure failure) {
  return failure == FreshFailure::Taken ? NameTry::Taken : NameTry::Failed;
}
// The same for the failure of one entry's making (open_new_file, make_new_dir).
inline NameTry name_try(const OsError& failure) {
  return failure.taken() ? NameTry::Taken : NameTry::Failed;
}

// The bounded retry every maker of fresh names goes through: `attempt(i)` for i = 0, 1, ...
// until one answers other than Taken. Success when one made its entries; Failed when one
// failed; Taken when kFreshNameTries tries all found their names taken.
Result<void, FreshFailure> try_fresh_names(const std::function<NameTry(int attempt)>& attempt);

// The same over the kind's numbers, for every maker of temporary names: try i takes the kind's
// next number n and `attempt(n, i)` makes the entries at the names of n (a maker of two
// entries names both by one number). The number of the try that made them.
Result<uint64_t, FreshFailure> try_fresh_numbers(
    TempKind kind, const std::function<NameTry(uint64_t n, int attempt)>& attempt);

// One try of a maker of fresh directories: the directory `path` made new, the missing
// directories above it made first on the first try (as git and unzip would make them for the
// scratch they are given).
NameTry try_new_dir(const std::filesystem::path& path, int attempt);

// The path of a temporary name given the number the kind's counter handed out.
using NameOf = std::function<std::filesystem::path(uint64_t n)>;

// A file created new at the first free one of the names `name_of` makes from the kind's next
// numbers (each try takes one number), open for reading and writing, mode 0600.
struct FreshFile {
  std::filesystem::path path;
  UniqueFd fd;
};
Result<FreshFile, FreshFailure> make_fresh_file(TempKind kind, const NameOf& name_of);

// The same for a directory (mode 0777 before the umask); the missing directories above the
// first name are made first.
Result<std::filesystem::path, FreshFailure> make_fresh_dir(TempKind kind, const NameOf& name_of);

}  // namespace kelvo
