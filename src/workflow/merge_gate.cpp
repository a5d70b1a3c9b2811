// The merge gate's judgement of a patch inside its scratch worktree, and the records of it.
#include "workflow/merge_gate.h"

#include <unordered_map>

#include "core/text.h"
#include "sys/containment.h"
#include "sys/fd_read.h"
#include "sys/file_type.h"
#include "sys/signal_defer.h"
#include "workflow/ci_files.h"
#include "workflow/ci_step.h"
#include "workflow/gate_step_record.h"
#include "workflow/git.h"
#include "workflow/merge_import.h"

namespace kelvo {

namespace {

constexpr size_t kExcerptLines = 80;
constexpr size_t kExcerptBytes = 4000;
constexpr size_t kPatchExcerptChars = 4000;
constexpr size_t kHunkBytes = 4000;
constexpr size_t kMaxFileBytes = 32768;
constexpr size_t kMaxReportFiles = 8;
constexpr size_t kReportBytes = 90000;
constexpr size_t kMaxStoreDeletions = 8;
constexpr std::string_view kStorePrefix = ".brelt/";

// The longest prefix of valid UTF-8 text that is at most `bytes` long.
std::string_view cut_bytes(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool plain_relative(std::string_view path) {
  return path.find("..") == std::string_view::npos && (path.empty() || path.front() != '/') &&
         path.find('\\') == std::string_view::npos;
}

// Whether a directory on the way to <dir>/<rel> is a symbolic link: a file read "without
// following links" would still be read through it, from wherever it points.
bool passes_through_link(const fs::path& dir, std::string_view rel) {
  size_t slash = rel.find('/');
  while (slash != std::string_view::npos) {
    const fs::path prefix = dir / std::string(rel.substr(0, slash));
    const auto st = entry_info(prefix);
    if (st && st->type == EntryType::Symlink) return true;
    slash = rel.find('/', slash + 1);
  }
  return false;
}

std::string base_version(const fs::path& worktree, const std::string& file) {
  if (!plain_relative(file)) return "<invalid path>\n";
  const fs::path path = worktree / file;
  const auto st = entry_info(path);
  if (!st) return "<absent on base>\n";
  if (st->type == EntryType::Dir || st->type == EntryType::Symlink ||
      passes_through_link(worktree, file)) {
    return "<is a directory on base>\n";
  }
  if (st->size > kMaxFileBytes) return "<too large on base>\n";
  // Read beside the check without following a link, and never from a pipe that would block.
  auto bytes = read_file_capped(path, kMaxFileBytes, {.no_follow = true});
  if (!bytes) {
    if (bytes.error().kind == ReadErrorKind::TooLarge) return "<too large on base>\n";
    return "<unreadable on base>\n";
  }
  return excerpt_text(utf8_lossy(*bytes));
}

// The head's version of a file; a git that could not start or ran out of memory is no answer,
// and the report is not written on its word.
Result<std::string, CliError> head_version(const fs::path& repo, const std::string& head,
                                           const std::string& file) {
  auto shown = run_git(repo, {"show", "--end-of-options", head + ":" + file});
  if (!shown) return forward_error(std::move(shown));
  if (!shown->success()) {
    if (git_out_of_memory(shown->err)) return Err<CliError>{git_failure("git show", shown->err)};
    return "<absent on " + head + ">\n";
  }
  if (shown->out.size() > kMaxFileBytes) return std::string("<too large on head>\n");
  return excerpt_text(utf8_lossy(shown->out));
}

std::string file_hunk(const std::vector<std::string_view>& sections, const std::string& file) {
  const std::string needle = "a/" + file;
  for (std::string_view section : sections) {
    std::string_view first = section.substr(0, section.find('\n'));
    if (section.find('\n') != std::string_view::npos && !first.empty() && first.back() == '\r') {
      first.remove_suffix(1);
    }
    if (first.find(needle) == std::string_view::npos) continue;
    const std::string hunk = "diff --git " + std::string(section);
    std::string out(cut_bytes(hunk, kHunkBytes));
    if (hunk.size() > kHunkBytes) out += "\n...truncated";
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
  }
  return "<no patch hunk for file>\n";
}

// The first `chars` characters of valid UTF-8 text, and whether that was all of it.
std::string_view first_chars(std::string_view text, size_t chars, bool& whole) {
  size_t i = 0;
  size_t n = 0;
  while (i < text.size() && n < chars) {
    next_codepoint(text, i);
    ++n;
  }
  whole = i >= text.size();
  return text.substr(0, i);
}

// The token of a diff header that names the old side's path, without its "a/".
std::optional<std::string_view> old_side_path(std::string_view header) {
  size_t i = 0;
  while (i < header.size()) {
    size_t j = i;
    while (j < header.size()) {
      size_t k = j;
      if (is_unicode_space(next_codepoint(header, k))) break;
      j = k;
    }
    std::string_view token = header.substr(i, j - i);
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
      token = token.substr(1, token.size() - 2);
    }
    if (token.substr(0, 2) == "a/") return token.substr(2);
    // Past the white space that ends this token.
    i = j;
    while (i < header.size()) {
      size_t k = i;
      if (!is_unicode_space(next_codepoint(header, k))) break;
      i = k;
    }
  }
  return std::nullopt;
}

// Whether the working tree still holds `path` as the kind of file that git's `mode` names,
// every directory on the way a real one. `dirs` remembers the directories already judged.
bool holds_as_committed(const fs::path& worktree, const std::string& path, std::string_view mode,
                        std::unordered_map<std::string, bool>& dirs) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    auto [at, fresh] = dirs.try_emplace(path.substr(0, slash), false);
    if (fresh) {
      const auto st = entry_info(worktree / at->first);
      at->second = st && st->type == EntryType::Dir;
    }
    if (!at->second) return false;
  }
  const auto st = entry_info(worktree / path);
  if (!st) return false;
  if (mode == "120000") return st->type == EntryType::Symlink;
  if (mode == "160000") return st->type == EntryType::Dir;  // a submodule's directory
  return st->type == EntryType::File;
}

}  // namespace

std::string excerpt_text(std::string_view text) {
  std::vector<std::string_view> lines;
  bool dropped = false;
  size_t start = 0;
  while (start < text.size()) {
    if (lines.size() == kExcerptLines) {
      dropped = true;
      break;
    }
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  if (joined.size() > kExcerptBytes) {
    std::string out(cut_bytes(joined, kExcerptBytes));
    out += "\n...truncated\n";
    return out;
  }
  if (dropped) joined += "\n...truncated";
  if (joined.empty() || joined.back() != '\n') joined += '\n';
  return joined;
}

Result<std::string, CliError> conflict_report(const fs::path& repo, const fs::path& worktree,
                                              std::string_view base,
                                              const std::optional<std::string>& head,
                                              std::string_view patch,
                                              const std::vector<std::string>& files,
                                              std::string_view identity) {
  std::string report = "conflict: ";
  report += files.empty() ? std::string("patch does not apply") : join_file_names(files);
  report += "\npatch: ";
  report += identity;
  report += '\n';
  const std::string text = utf8_lossy(patch);
  if (files.empty()) {
    report += "---\n patch excerpt:\n";
    bool whole = true;
    report += first_chars(text, kPatchExcerptChars, whole);
    if (!whole) report += "\n...truncated";
    if (report.back() != '\n') report += '\n';
    return report;
  }
  const std::vector<std::string_view> sections = split_patch_sections(text);
  for (size_t i = 0; i < files.size() && i < kMaxReportFiles; ++i) {
    const std::string& file = files[i];
    report += "---\nfile: " + file + "\n";
    report += "base " + std::string(base) + ":" + file + ":\n";
    report += base_version(worktree, file);
    if (head) {
      report += "head " + *head + ":" + file + ":\n";
      auto version = head_version(repo, *head, file);
      if (!version) return forward_error(std::move(version));
      report += *version;
    } else {
      report += "head (payload):\n<payload-only; see patch hunk>\n";
    }
    report += "patch:\n";
    report += file_hunk(sections, file);
    if (report.size() > kReportBytes) {
      report += "...truncated\n";
      break;
    }
  }
  return report;
}

std::vector<std::string> store_deletions_in_patch(std::string_view patch) {
  const std::string text = utf8_lossy(patch);
  std::vector<std::string> paths;
  for (std::string_view section : split_patch_sections(text)) {
    const size_t nl = section.find('\n');
    if (nl == std::string_view::npos) continue;
    const auto path = old_side_path(section.substr(0, nl));
    if (!path) continue;
    const bool deletes = section.find("deleted file mode") != std::string_view::npos ||
                         section.find("+++ /dev/null") != std::string_view::npos;
    if (!deletes || path->substr(0, kStorePrefix.size()) != kStorePrefix) continue;
    bool seen = false;
    for (const auto& p : paths) seen = seen || p == *path;
    if (seen) continue;
    paths.emplace_back(*path);
    if (paths.size() == kMaxStoreDeletions) break;
  }
  return paths;
}

std::vector<std::string> existing_store_paths(const std::vector<std::string>& paths,
                                              const fs::path& dir, size_t limit) {
  std::vector<std::string> kept;
  for (const auto& p : paths) {
    if (kept.size() >= limit) break;
    if (p.empty() || !plain_relative(p) || p.substr(0, kStorePrefix.size()) != kStorePrefix) {
      continue;
    }
    if (exists_following_links(dir / p)) kept.push_back(p);
  }
  return kept;
}

Result<std::vector<std::string>, CliError> lost_store_files(const fs::path& worktree,
                                                            std::string_view rev,
                                                            std::string_view store_dir,
                                                            size_t limit) {
  // The store's path is taken as it is, whatever characters git would read as pathspec magic.
  auto listed =
      run_git(worktree, {"--literal-pathspecs", "ls-tree", "-r", "-z", "--full-tree",
                         "--end-of-options", std::string(rev), "--", std::string(store_dir)});
  if (!listed) return forward_error(std::move(listed));
  if (!listed->success()) return Err<CliError>{git_failure("git ls-tree", listed->err)};
  std::vector<std::string> lost;
  std::unordered_map<std::string, bool> dirs;
  const std::string_view out = listed->out;
  size_t start = 0;
  while (start < out.size() && lost.size() < limit) {
    size_t end = out.find('\0', start);
    if (end == std::string_view::npos) end = out.size();
    // "<mode> <type> <object>\t<path>", the path unquoted.
    const std::string_view entry = out.substr(start, end - start);
    start = end + 1;
    const size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string path(entry.substr(tab + 1));
    if (!holds_as_committed(worktree, path, entry.substr(0, entry.find(' ')), dirs)) {
      lost.push_back(utf8_lossy(path));
    }
  }
  return lost;
}

Result<std::optional<std::string>, CliError> run_gate_steps(const fs::path& root,
                                                            const fs::path& worktree,
                                                            const StepEnv& mode) {
  const auto steps = list_step_scripts(root);
  if (!steps) {
    // No steps directory: nothing to run, and the gate passes. Steps that are there but
    // cannot be listed are not passed: the change would land untested.
    if (steps.error().kind == CoreErrorKind::NotFound) return std::optional<std::string>();
    return core_error_to_cli(steps.error());
  }
  StepEnv env = mode;
  env.repo_dir = worktree.string();
  // In a container the worktree is the patch's, steps included: the steps that run are the
  // data root's, mounted over the worktree's own.
  if (env.docker) env.steps_dir = (root / "ci" / "steps").string();
  // A gate killed outright leaves the step it runs running, and what its steps started: the
  // record, with the group each step leads, and the mark every step carries let the next
  // workflow command stop them.
  // Nothing starts that the record does not name.
  GateStepRecord record(worktree);
  if (!record.recorded()) return cli_error("tmp: io error");
  env.mark = record.mark();
  // Nothing a step starts outlives the gate: what is left is gone before this returns, and
  // so before the worktree is committed.
  Containment contain;
  for (const StepScript& step : *steps) {
    // The run is ending: no later step starts.
    if (SignalDefer::pending()) return std::optional<std::string>(step.name);
    // Nobody reads what a step prints here: to the null device, so that a step printing
    // gigabytes costs no memory.
    StepLaunch launch;
    if (env.docker) launch.container = new_container_name();
    if (!record.starting(launch.container)) return cli_error("tmp: io error");
    bool unrecorded = false;
    launch.started = [&record, &unrecorded](ProcessId pid) {
      unrecorded = !record.started(pid);
      return !unrecorded;
    };
    auto run = launch_step(step, env, launch, contain);
    record.ended();
    // Killed as soon as it ran: the gate fails on the record, not on the step.
    if (unrecorded) return cli_error("tmp: io error");
    if (!run || !run->status.success()) return std::optional<std::string>(step.name);
  }
  return std::optional<std::string>();
}

Result<std::string, CliError> scratch_commit(const fs::path& worktree, std::string_view id) {
  std::string email;
  if (auto config = run_git(worktree, {"config", "user.email"})) {
    // A git that could not tell would have the commit made under the fallback name.
    if (!config->success() && git_out_of_memory(config->err)) {
      return Err<CliError>{git_failure("git config", config->err)};
    }
    email = std::string(trim_unicode(utf8_lossy(config->out)));
  }
  auto added = run_git(worktree, {"add", "-A"});
  if (!added) return forward_error(std::move(added));
  if (!added->success()) return Err<CliError>{git_failure("git add", added->err)};

  // Neither the repository's hooks nor its attribute files may run anything in a commit of
  // somebody else's patch; the variables cover configuration read before the options.
  std::vector<std::string> args = {"-c", "core.hooksPath=/dev/null", "-c",
                                   "core.attributesFile=/dev/null"};
  if (email.empty()) {
    args.insert(args.end(),
                {"-c", "user.name=kelvo", "-c", "user.email=" + std::string(kFallbackEmail)});
  }
  args.insert(args.end(),
              {"commit", "--no-verify", "--no-gpg-sign", "-m", "merge " + std::string(id)});
  auto committed = run_git_with_env(worktree, args,
                                    {{"GIT_CONFIG_COUNT", "2"},
                                     {"GIT_CONFIG_KEY_0", "core.hooksPath"},
                                     {"GIT_CONFIG_VALUE_0", "/dev/null"},
                                     {"GIT_CONFIG_KEY_1", "core.attributesFile"},
                                     {"GIT_CONFIG_VALUE_1", "/dev/null"}});
  if (!committed) return forward_error(std::move(committed));
  if (!committed->success()) return Err<CliError>{git_failure("git commit", committed->err)};

  auto head = run_git(worktree, {"rev-parse", "HEAD"});
  if (!head) return forward_error(std::move(head));
  if (!head->success()) return Err<CliError>{git_failure("git rev-parse", head->err)};
  return std::string(trim_unicode(utf8_lossy(head->out)));
}

}  // namespace kelvo
