// The scratch of a command: its names, its one owner, and the sweep of what killed commands
// left behind.
#include "workflow/scratch.h"

#include <cassert>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/text.h"
#include "sys/dir_list.h"
#include "sys/dir_lock.h"
#include "sys/fd_read.h"
#include "sys/file_ops.h"
#include "sys/file_type.h"
#include "sys/proc_identity.h"
#include "sys/replace_file.h"
#include "sys/signal_defer.h"
#include "workflow/gate_step_record.h"
#include "workflow/scratch_names.h"

namespace kelvo {

namespace {

// git reads every registered worktree's files while it adds or removes one, and fails on an
// entry that another git is half-way through writing ("failed to read .../commondir"); so the
// commands of one repository take turns for these git commands (and only for them).
Result<DirLock, LockError> take_worktree_turn(const fs::path& repo) { return DirLock::take(repo); }

struct OwnedWorktree {
  fs::path repo;
  fs::path dir;
  std::string text;  // the directory as git is given it
  bool live = true;  // not yet removed
};

}  // namespace

struct Scratch::State {
  State() : on_exit([this] { remove(); }) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void remove() {
    for (const OwnedWorktree& wt : worktrees) {
      if (!wt.live) continue;
      // Without the turn (the lock refused) the removal is still tried: leaving the worktree
      // behind would be worse than a git that stumbles on another's half-written entry.
      auto turn = take_worktree_turn(wt.repo);
      ignore_failure(run_git(wt.repo, {"worktree", "remove", "--force", "--", wt.text}),
                     "git forgets the worktree even when its directory is already gone; a "
                     "failure (git missing, not a worktree yet) leaves only the directory, "
                     "removed next");
    }
    for (const fs::path& p : owned) {
      ignore_failure(remove_tree(p), "what cannot be removed now is the next sweep's to remove");
    }
    owned.clear();
    for (OwnedWorktree& wt : worktrees) {
      if (!wt.live) continue;
      wt.live = false;
      ignore_failure(remove_tree(wt.dir),
                     "what cannot be removed now is the next sweep's to remove");
    }
  }

  // Removed ones stay listed (no longer live), so that their paths stay readable.
  std::vector<OwnedWorktree> worktrees;
  std::vector<fs::path> owned;
  // The last member: it goes first, before what it would remove.
  ExitCleanup on_exit;
};

Scratch::Scratch() : state_(std::make_unique<State>()) {}

Scratch::~Scratch() { remove(); }

Scratch::Scratch(Scratch&& other) noexcept = default;

Scratch& Scratch::operator=(Scratch&& other) noexcept {
  if (this != &other) {
    remove();
    state_ = std::move(other.state_);
  }
  return *this;
}

Scratch::State& Scratch::state() {
  // A moved-from owner that is used again starts afresh.
  if (!state_) state_ = std::make_unique<State>();
  return *state_;
}

void Scratch::own(fs::path path) { state().owned.push_back(std::move(path)); }

void Scratch::own_worktree(fs::path repo, fs::path dir) {
  std::string text = utf8_lossy(dir.native());
  state().worktrees.push_back(OwnedWorktree{std::move(repo), std::move(dir), std::move(text)});
}

void Scratch::take_over(Scratch&& other) {
  if (!other.state_ || &other == this) return;
  State& from = *other.state_;
  State& to = state();
  for (OwnedWorktree& wt : from.worktrees) {
    if (wt.live) to.worktrees.push_back(std::move(wt));
  }
  to.owned.insert(to.owned.end(), std::make_move_iterator(from.owned.begin()),
                  std::make_move_iterator(from.owned.end()));
  other.state_.reset();
}

Result<fs::path, FreshFailure> Scratch::make_dir(TempKind kind, const NameOf& name_of) {
  auto made = make_fresh_dir(kind, name_of);
  if (made) own(*made);
  return made;
}

Result<fs::path, FreshFailure> Scratch::make_file(TempKind kind, const NameOf& name_of,
                                                  std::string_view bytes) {
  fs::path made;
  auto tried = try_fresh_numbers(kind, [&](uint64_t n, int) {
    made = name_of(n);
    auto written = write_new_file(made, bytes);
    return written ? NameTry::Made : name_try(written.error());
  });
  if (!tried) return forward_error(std::move(tried));
  own(made);
  return made;
}

Result<void, FreshFailure> Scratch::make_worktree_dir(const fs::path& repo, TempKind kind,
                                                      const NameOf& name_of) {
  fs::path made;
  auto tried = try_fresh_numbers(kind, [&](uint64_t n, int attempt) {
    made = name_of(n);
    // A directory that cannot be made for another reason is git's to fail on, saying why.
    return try_new_dir(made, attempt) == NameTry::Taken ? NameTry::Taken : NameTry::Made;
  });
  if (!tried) return forward_error(std::move(tried));
  own_worktree(repo, std::move(made));
  return {};
}

Result<GitOutput, CliError> Scratch::add_worktree(std::string_view rev) {
  // Only an owner that owns a worktree adds one.
  assert(!state().worktrees.empty());
  const OwnedWorktree& wt = state().worktrees.back();
  auto turn = take_worktree_turn(wt.repo);
  if (!turn) return cli_error(path_label(wt.repo) + ": io error");
  return run_git(wt.repo, {"worktree", "add", "--detach", "--", wt.text, std::string(rev)});
}

void Scratch::remove_now(const fs::path& path) {
  std::vector<fs::path>& owned = state().owned;
  for (auto it = owned.begin(); it != owned.end(); ++it) {
    if (*it != path) continue;
    ignore_failure(remove_tree(path), "what cannot be removed now is the next sweep's to remove");
    owned.erase(it);
    return;
  }
}

void Scratch::remove() {
  if (state_) state_->remove();
}

const fs::path& Scratch::worktree() const {
  static const fs::path kNone;
  if (!state_ || state_->worktrees.empty()) return kNone;
  return state_->worktrees.back().dir;
}

namespace {

enum class ScratchKind { Worktree, File, Dir, StepRecord, BuildRecord };

// The names the gates and the release builds give their scratch in the temporary directory:
// prefix, process id, "-", counter, suffix (the names above, and gate_step_record.h's); a
// tagged name holds a tag and a "-" before the counter.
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
    {kBuildRecordPrefix, "", ScratchKind::BuildRecord},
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
  ProcessId pid;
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
    // Never pid 0, which would name our own process group to kill(2).
    const auto pid = pid_in_name(middle.substr(0, dash));
    if (!pid || !name_number(middle.substr(last + 1))) continue;
    return ScratchOwner{*pid, form.kind};
  }
  return std::nullopt;
}

// The entry itself (not what a link points to) when it is ours and of the wanted type.
bool own_entry(const fs::path& path, ScratchKind kind) {
  const auto st = entry_info(path);
  if (!st || !st->ours) return false;
  const bool file = kind == ScratchKind::File || kind == ScratchKind::StepRecord ||
                    kind == ScratchKind::BuildRecord;
  return st->type == (file ? EntryType::File : EntryType::Dir);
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
  return exists_following_links(std::string(line));
}

// What the steps of gates, the scripts of release builds and the installers of release installs
// whose process is gone still run, stopped by the records they left in `dir`, which go with it:
// before their checkouts are removed under them, and whether or not they are of this repository.
void stop_dead_records(const fs::path& dir) {
  auto entries = list_dir(dir);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    auto owner = gate_scratch_owner(entry.name);
    if (!owner || !process_gone(owner->pid)) continue;
    if (owner->kind != ScratchKind::BuildRecord && owner->kind != ScratchKind::StepRecord) continue;
    const fs::path path = dir / entry.name;
    if (!own_entry(path, owner->kind)) continue;
    if (owner->kind == ScratchKind::BuildRecord) {
      stop_left_build(path);
    } else {
      stop_left_gate(path);
    }
  }
}

// The temporary directory, as its real path when it has one (git records a worktree by its real
// path); none when it cannot be named.
struct TempDirNames {
  fs::path given;
  std::optional<fs::path> real;
  const fs::path& listed() const { return real ? *real : given; }
};

std::optional<TempDirNames> temp_dir_names() {
  std::error_code ec;
  TempDirNames names;
  names.given = fs::absolute(temp_dir(), ec).lexically_normal();
  if (ec) return std::nullopt;
  fs::path real = fs::canonical(names.given, ec);
  if (!ec) names.real = std::move(real);
  return names;
}

}  // namespace

void remove_dead_gate_scratch(const fs::path& repo) {
  const auto names = temp_dir_names();
  if (!names) return;
  const fs::path& tmp = names->given;
  const bool have_real = names->real.has_value();
  const fs::path tmp_real = names->real.value_or(fs::path());
  stop_dead_records(names->listed());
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
        // Whatever is there now must be the worktree directory itself, and ours.
        if (entry_exists(p) && !own_entry(p, ScratchKind::Worktree)) continue;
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
    // Stopped above; a record that was held then is held by a gate or build that runs on.
    if (owner->kind == ScratchKind::StepRecord || owner->kind == ScratchKind::BuildRecord) {
      continue;
    }
    ignore_failure(remove_tree(path), "what cannot be removed now is the next sweep's to remove");
  }
}

void stop_dead_scripts() {
  if (const auto names = temp_dir_names()) stop_dead_records(names->listed());
}

}  // namespace kelvo
