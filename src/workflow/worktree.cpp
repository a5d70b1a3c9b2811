// Scratch worktrees: created through git, always removed through git and from the disk; and
// the leftovers of gates that were killed before they could remove theirs.
#include "workflow/worktree.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/dir_lock.h"
#include "sys/fd_read.h"
#include "sys/proc_identity.h"
#include "sys/temp_name.h"
#include "workflow/gate_step_record.h"

namespace kelvo {

ScratchWorktree::ScratchWorktree(fs::path repo, fs::path dir)
    : repo_(std::move(repo)), dir_(std::move(dir)), dir_text_(utf8_lossy(dir_.native())) {}

ScratchWorktree::ScratchWorktree(ScratchWorktree&& other) noexcept
    : repo_(std::move(other.repo_)),
      dir_(std::move(other.dir_)),
      dir_text_(std::move(other.dir_text_)),
      owned_(std::move(other.owned_)),
      live_(other.live_) {
  other.live_ = false;
}

ScratchWorktree::~ScratchWorktree() { remove(); }

void ScratchWorktree::own(fs::path path) { owned_.push_back(std::move(path)); }

// git reads every registered worktree's files while it adds or removes one, and fails on an
// entry that another git is half-way through writing ("failed to read .../commondir"); so the
// gates of one repository take turns for these commands (and only for them).
static Result<DirLock, LockError> take_worktree_turn(const fs::path& repo) {
  return DirLock::take(repo);
}

Result<GitOutput, CliError> ScratchWorktree::add(std::string_view rev) {
  auto turn = take_worktree_turn(repo_);
  if (!turn) return cli_error(path_label(repo_) + ": io error");
  return run_git(repo_, {"worktree", "add", "--detach", "--", dir_text_, std::string(rev)});
}

void ScratchWorktree::remove() {
  if (!live_) return;
  live_ = false;
  {
    // Without the turn (the lock refused) the removal is still tried: leaving the worktree
    // behind would be worse than a git that stumbles on another's half-written entry.
    auto turn = take_worktree_turn(repo_);
    ignore_failure(run_git(repo_, {"worktree", "remove", "--force", "--", dir_text_}),
                   "git forgets the worktree even when its directory is already gone; a "
                   "failure (git missing, not a worktree yet) leaves only the directory, "
                   "removed next");
  }
  std::error_code ec;
  for (const auto& p : owned_) fs::remove_all(p, ec);
  fs::remove_all(dir_, ec);
}

namespace {

enum class ScratchKind { Worktree, File, Dir, StepRecord };

// The names the gates and the release builds give their scratch in the temporary directory:
// prefix, process id, "-", counter, suffix (see the light gate's scratch, merge_temp_path and
// add_release_worktree); a tagged name holds a tag and a "-" before the counter.
struct ScratchForm {
  std::string_view prefix;
  std::string_view suffix;
  ScratchKind kind;
  bool tagged = false;
};

constexpr ScratchForm kGateScratch[] = {
    {"kelvo-pr-", "", ScratchKind::Worktree},
    {"kelvo-patch-", ".diff", ScratchKind::File},
    {"kelvo-merge-wt-", "", ScratchKind::Worktree},
    {"kelvo-merge-patch.diff-", "", ScratchKind::File},
    {"kelvo-merge-zip-", "", ScratchKind::Dir},
    {kGateStepRecordPrefix, "", ScratchKind::StepRecord},
    {"kelvo-rel-", "", ScratchKind::Worktree, true},
};

// A decimal number as the names write one: digits only, no leading zero.
std::optional<uint64_t> name_number(std::string_view s) {
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

struct ScratchOwner {
  pid_t pid;
  ScratchKind kind;
};

// The process that made a scratch entry, when the name is one of the forms above.
std::optional<ScratchOwner> gate_scratch_owner(std::string_view name) {
  for (const ScratchForm& form : kGateScratch) {
    if (name.size() <= form.prefix.size() + form.suffix.size()) continue;
    if (name.substr(0, form.prefix.size()) != form.prefix) continue;
    if (name.substr(name.size() - form.suffix.size()) != form.suffix) continue;
    std::string_view middle =
        name.substr(form.prefix.size(), name.size() - form.prefix.size() - form.suffix.size());
    const size_t dash = middle.find('-');
    if (dash == std::string_view::npos) continue;
    // A tag (a release version) may hold "-" itself: the counter follows the last one.
    const size_t last = form.tagged ? middle.rfind('-') : dash;
    if (form.tagged && last == dash) continue;
    auto pid = name_number(middle.substr(0, dash));
    auto n = name_number(middle.substr(last + 1));
    // pid 0 would name our own process group to kill(2).
    if (!pid || !n || *pid == 0 || *pid > static_cast<uint64_t>(INT32_MAX)) continue;
    return ScratchOwner{static_cast<pid_t>(*pid), form.kind};
  }
  return std::nullopt;
}

// The entry itself (not what a link points to) when it is ours and of the wanted type.
bool own_entry(const fs::path& path, ScratchKind kind) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  const bool file = kind == ScratchKind::File || kind == ScratchKind::StepRecord;
  return file ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
}

// Whether a worktree directory still belongs to some repository: its .git file names an
// administrative directory that exists.
bool still_registered(const fs::path& dir) {
  auto read = read_file_capped(dir / ".git", 4096, {.no_follow = true});
  if (!read) return false;
  constexpr std::string_view kGitdir = "gitdir: ";
  std::string_view line = *read;
  if (line.substr(0, kGitdir.size()) != kGitdir) return false;
  line.remove_prefix(kGitdir.size());
  line = line.substr(0, line.find('\n'));
  struct stat st;
  return ::stat(std::string(line).c_str(), &st) == 0;
}

}  // namespace

void remove_dead_gate_scratch(const fs::path& repo) {
  std::error_code ec;
  const fs::path tmp = fs::absolute(temp_dir(), ec).lexically_normal();
  if (ec) return;
  // git records a worktree by its real path.
  const fs::path tmp_real = fs::canonical(tmp, ec);
  const bool have_real = !ec;
  {
    // Without the turn the sweep waits for the next gate: it is tidiness, never the answer.
    auto turn = take_worktree_turn(repo);
    if (!turn) return;
    // -z keeps a path with a line feed in one piece; a git too old for it lists by lines.
    char separator = '\0';
    auto listed = run_git(repo, {"worktree", "list", "--porcelain", "-z"});
    if (listed && !listed->success()) {
      separator = '\n';
      listed = run_git(repo, {"worktree", "list", "--porcelain"});
    }
    if (listed && listed->success()) {
      std::string_view rest = listed->out;
      while (!rest.empty()) {
        const size_t end = rest.find(separator);
        std::string_view field = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        constexpr std::string_view kWorktree = "worktree ";
        if (field.substr(0, kWorktree.size()) != kWorktree) continue;
        const std::string path(field.substr(kWorktree.size()));
        const fs::path p(path);
        const fs::path parent = p.parent_path();
        if (parent != tmp && !(have_real && parent == tmp_real)) continue;
        auto owner = gate_scratch_owner(p.filename().native());
        if (!owner || owner->kind != ScratchKind::Worktree || !process_gone(owner->pid)) continue;
        struct stat st;
        // Whatever is there now must be the worktree directory itself, and ours.
        if (::lstat(p.c_str(), &st) == 0 && !own_entry(p, ScratchKind::Worktree)) continue;
        // What a step of the gate still runs goes first, while the worktree ties it to the
        // gate; a gate that still holds its record runs on, and keeps its worktree.
        if (!stop_left_gate_steps(parent, owner->pid, p)) continue;
        ignore_failure(run_git(repo, {"worktree", "remove", "--force", "--", path}),
                       "a worktree git keeps (a locked one) keeps its directory too, which the "
                       "scan below then leaves alone");
      }
    }
  }
  auto entries = list_dir(have_real ? tmp_real : tmp);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    auto owner = gate_scratch_owner(entry.name);
    if (!owner || !process_gone(owner->pid)) continue;
    const fs::path path = (have_real ? tmp_real : tmp) / entry.name;
    if (!own_entry(path, owner->kind)) continue;
    if (owner->kind == ScratchKind::Worktree && still_registered(path)) continue;
    if (owner->kind == ScratchKind::StepRecord) {
      remove_orphan_gate_step_record(path);
      continue;
    }
    fs::remove_all(path, ec);
  }
}

}  // namespace kelvo
