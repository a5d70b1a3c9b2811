// The one way the workflow drives git, and the patch helpers both merge gates share: the
// one-line failure text, the patch identity and the conflicting files of `git apply --check`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/cli_error.h"

namespace kelvo {

namespace fs = std::filesystem;

// Splits a child's output at line feeds, dropping a carriage return before one; a final line
// feed ends the last line rather than starting an empty one. `f` may return false to stop.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if constexpr (std::is_void_v<std::invoke_result_t<F&, std::string_view>>) {
      f(line);
    } else {
      if (!f(line)) return;
    }
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

// Conflicting file names as records and messages show them: ", " between names.
std::string join_file_names(const std::vector<std::string>& names);

// What one git run gave back: its exit status and its captured output.
struct GitOutput {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // the exit code, or the signal number
  std::string out;
  std::string err;
  bool success() const { return exited && code == 0; }
};

// Runs `git <args>` in `cwd`, found through the search path, standard input on the null
// device, output and error captured, the environment inherited. Only a failure to start is an
// error, "git: <cause>": "git: not found" when there is no git or no such working directory,
// "git: out of memory", "git: too many open files", ... when we could not start it. The
// caller judges the exit status.
Result<GitOutput, CliError> run_git(const fs::path& cwd, const std::vector<std::string>& args);

// Whether run_git's failure to start means there is no git to ask (or no such working
// directory): the one start failure a check that quietly falls back may take for git's "no".
bool git_missing(const CliError& start_failure);

// The same with these variables added to the inherited environment.
Result<GitOutput, CliError> run_git_with_env(
    const fs::path& cwd, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env);

// The same with `input` written to git's standard input.
Result<GitOutput, CliError> run_git_with_input(const fs::path& cwd,
                                               const std::vector<std::string>& args,
                                               std::string_view input);

// A ref or revision, typed by the user or read from a record, that git would take for an
// option because it begins with "-": "<label> <word>: bad ref" (the word clipped), kind Error.
// Such words reach git only after this check, and after "--end-of-options" or "--" wherever
// the git command takes one.
CliResult refuse_option_ref(std::string_view label, std::string_view word);

// Whether git could not finish for lack of memory, told by its standard error: its own
// death when an allocation fails ("fatal: Out of memory, malloc failed ..."), a call of its
// that failed with "Cannot allocate memory", or the dynamic loader's failure to map git
// itself ("git: error while loading shared libraries: libc.so.6: failed to map segment from
// shared object"). The one rule by which a git run counts as out of memory.
bool git_out_of_memory(std::string_view stderr_bytes);

// A failed git run as one line, kind Error: "<label>: out of memory" when git ran out of
// memory (git_out_of_memory); else "<label>: <line>", the line git's first "fatal:" or
// "error:" line, or its first line of standard error when it has none (progress and hints
// come first), "failed" when standard error is empty; at most 160 characters.
CliError git_failure(std::string_view label, std::string_view stderr_bytes);

// What `git rev-parse --verify --quiet <ref>` answered: whether the ref names what was asked
// for. git says a ref is missing by exiting 1 and printing nothing; any other failure is git's
// own, git_failure labelled "git rev-parse".
Result<bool, CliError> ref_resolved(const GitOutput& verified);

// CRLF and lone CR become LF; every other byte is kept.
std::string normalize_line_ends(std::string_view patch);

// The key a landed patch is known by: the first word of `git patch-id --stable` (8 bytes or
// more), else the object id from `git hash-object --stdin`, else "len<n>" with the byte count
// of the normalised patch. Line ends do not change it. Each fall-back is taken only for a git
// that is not there or that refused the input; a git that could not be started for another
// reason ("git: out of memory", "git: too many open files"), ran out of memory ("git
// patch-id: out of memory") or was ended by a signal is an error: another identity for the
// same change would miss its landing.
Result<std::string, CliError> patch_identity(const fs::path& repo, std::string_view patch);

// The files `git apply --check` names in its error text: at most 8, each once, in order of
// first appearance. Invalid UTF-8 is read as U+FFFD.
std::vector<std::string> parse_apply_conflicts(std::string_view stderr_bytes);

}  // namespace kelvo
