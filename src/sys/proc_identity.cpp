// Process identities read from /proc, and signals sent only to a process proven by one.
#include "sys/proc_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <filesystem>
#include <limits>
#include <thread>
#include <type_traits>

#include "sys/dir_list.h"
#include "sys/result.h"

namespace kelvo {

static_assert(std::is_same_v<ProcessId, pid_t>);
static_assert(kSignalKill == SIGKILL && kSignalTerm == SIGTERM);

namespace {

// The kernel's own ceiling on process ids, for when pid_max cannot be read.
constexpr pid_t kPidLimitCeiling = 4194304;

std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// A decimal number of digits alone: no sign, no space.
template <typename T>
std::optional<T> number_of(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.remove_prefix(1);
  return s;
}

// Why a file under /proc gave no text: Absent when the process is gone (ENOENT, ESRCH) or not
// ours to read (EACCES, EPERM), or the text is larger than any we read; Unknown for any other
// failure, which says nothing of the process.
enum class Unread { Absent, Unknown };

Unread unread_of(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ESRCH:
    case EACCES:
    case EPERM:
      return Unread::Absent;
    default:
      return Unread::Unknown;
  }
}

ProcAnswer answer_of(Unread why) {
  return why == Unread::Absent ? ProcAnswer::No : ProcAnswer::Unknown;
}

// A /proc file whole. Some of them answer only a read from their start, so the first read
// asks for far more than they hold. The capped reader cannot do that: they show as regular
// files of size 0, and it sizes its first read by the size shown, one byte here.
Result<std::string, Unread> read_proc_file(const std::string& path, size_t cap) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return Err<Unread>{unread_of(errno)};
  const UniqueFd fd(raw);
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err<Unread>{unread_of(errno)};
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > cap) return Err<Unread>{Unread::Absent};
  }
}

// The kernel's boot id; empty where the kernel has none to show.
Result<std::string, Unread> boot_id() {
  auto id = read_proc_file("/proc/sys/kernel/random/boot_id", kProcCap);
  if (!id) {
    if (id.error() == Unread::Unknown) return id;
    return std::string();
  }
  return std::string(trimmed(*id));
}

std::string current_boot() {
  auto id = boot_id();
  if (!id) return {};
  return std::move(id).value();
}

// Whether /proc numbers processes as this process sees them: its "self" names our own id.
ProcAnswer proc_numbered_as_ours() {
  char link[32];
  const ssize_t n = ::readlink("/proc/self", link, sizeof link);
  // No /proc at all: nothing can be told by it, ever.
  if (n < 0) return errno == ENOENT ? ProcAnswer::No : ProcAnswer::Unknown;
  if (n == 0 || static_cast<size_t>(n) >= sizeof link) return ProcAnswer::No;
  return std::string_view(link, static_cast<size_t>(n)) == std::to_string(::getpid())
             ? ProcAnswer::Yes
             : ProcAnswer::No;
}

// What /proc/<pid>/stat says; the fields it must hold missing read as a process we know nothing
// of.
Result<ProcStat, Unread> proc_stat_of(pid_t pid) {
  if (pid <= 0) return Err<Unread>{Unread::Absent};
  auto text = read_proc_file(proc_path(pid, "stat"), kProcCap);
  if (!text) return Err<Unread>{text.error()};
  const auto absent = Err<Unread>{Unread::Absent};
  // The command name in parentheses may hold anything, spaces and ")" among it: the fields
  // start after the last ")".
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return absent;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // Fields 3 (state), 4 (ppid), 5 (pgrp) and 22 (start time), counted from 1 as in proc(5).
  if (fields.size() < 20 || fields[0].size() != 1) return absent;
  const auto ppid = number_of<pid_t>(fields[1]);
  const auto pgrp = number_of<pid_t>(fields[2]);
  const auto start = number_of<uint64_t>(fields[19]);
  if (!ppid || !pgrp || !start) return absent;
  return ProcStat{fields[0][0], *ppid, *pgrp, *start};
}

// A process descriptor for `pid`, or none where the kernel has no such thing (or the process
// is gone: the caller then fails to read its stat as well).
UniqueFd open_pidfd([[maybe_unused]] pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  return UniqueFd();
#endif
}

bool pidfd_signal([[maybe_unused]] int fd, [[maybe_unused]] int sig) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
#else
  return false;
#endif
}

// Whether the process behind the descriptor has ended: the descriptor reads as ready then.
bool pidfd_ended(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return r > 0;
}

}  // namespace

std::optional<std::string> read_proc(const std::string& path, size_t cap) {
  auto text = read_proc_file(path, cap);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  auto stat = proc_stat_of(pid);
  if (!stat) return std::nullopt;
  return *stat;
}

ProcAnswer works_in(pid_t pid, const std::string& dir) {
  if (pid <= 0) return ProcAnswer::No;
  struct stat theirs, ours;
  if (::stat(proc_path(pid, "cwd").c_str(), &theirs) != 0) return answer_of(unread_of(errno));
  if (::stat(dir.c_str(), &ours) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? ProcAnswer::No : ProcAnswer::Unknown;
  }
  return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino ? ProcAnswer::Yes
                                                                      : ProcAnswer::No;
}

namespace {

// What a link under /proc/<pid> points to, as the kernel writes it; none when it cannot be read.
std::optional<std::string> proc_link(pid_t pid, std::string_view leaf) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(proc_path(pid, leaf).c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the kernel appends to the path of something that has been removed.
constexpr std::string_view kDeleted = " (deleted)";

}  // namespace

bool works_within(pid_t pid, const std::string& dir) {
  struct stat ours;
  if (pid <= 0 || ::stat(dir.c_str(), &ours) != 0) return false;
  const auto cwd = proc_link(pid, "cwd");
  if (!cwd || cwd->empty() || cwd->front() != '/') return false;
  // The directory itself or one of those it lies in; a removed one shows with a suffix, which
  // its parents do not carry.
  for (std::filesystem::path p = *cwd;; p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && same_file(st, ours)) return true;
    if (p == p.parent_path()) return false;
  }
}

bool holds_unnamed_file_in(pid_t pid, int fd, const std::string& dir) {
  if (pid <= 0 || fd < 0) return false;
  const std::string leaf = "fd/" + std::to_string(fd);
  struct stat file, ours, parent;
  if (::stat(proc_path(pid, leaf).c_str(), &file) != 0 || !S_ISREG(file.st_mode) ||
      file.st_nlink != 0 || ::stat(dir.c_str(), &ours) != 0 || file.st_dev != ours.st_dev) {
    return false;
  }
  const auto target = proc_link(pid, leaf);
  if (!target || target->size() <= kDeleted.size() ||
      target->compare(target->size() - kDeleted.size(), kDeleted.size(), kDeleted) != 0) {
    return false;
  }
  const size_t slash = target->rfind('/');
  if (slash == std::string::npos || target->front() != '/') return false;
  const std::string where = slash == 0 ? "/" : target->substr(0, slash);
  return ::stat(where.c_str(), &parent) == 0 && same_file(parent, ours);
}

bool proc_is_ours() { return proc_numbered_as_ours() == ProcAnswer::Yes; }

pid_t pid_limit() {
  auto text = read_proc("/proc/sys/kernel/pid_max");
  if (!text) return kPidLimitCeiling;
  const auto v = number_of<pid_t>(trimmed(*text));
  if (!v || *v < 2 || *v > kPidLimitCeiling) return kPidLimitCeiling;
  return *v;
}

bool process_gone(pid_t pid) {
  // 0 and the negative ids name process groups to kill(2).
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

pid_t own_pid() { return ::getpid(); }

std::optional<pid_t> pid_in_name(std::string_view digits) {
  if (digits.empty() || digits.front() == '0' || digits.size() > 10) return std::nullopt;
  const auto v = number_of<int64_t>(digits);
  if (!v || *v > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(*v);
}

std::vector<std::string_view> cmdline_words(std::string_view cmdline) {
  std::vector<std::string_view> words;
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    if (end == std::string_view::npos) end = cmdline.size();
    words.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

std::string ProcessStamp::text() const {
  return std::to_string(pid) + ":" + std::to_string(start_time) + ":" + boot;
}

std::optional<ProcessStamp> ProcessStamp::parse(std::string_view text) {
  const size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto pid = number_of<pid_t>(text.substr(0, first));
  const auto start = number_of<uint64_t>(text.substr(first + 1, second - first - 1));
  if (!pid || !start) return std::nullopt;
  const std::string_view boot = text.substr(second + 1);
  for (char c : boot) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    if (!hex) return std::nullopt;
  }
  return ProcessStamp{*pid, *start, std::string(boot)};
}

std::optional<ProcessStamp> ProcessStamp::of(pid_t pid) {
  if (!proc_is_ours()) return std::nullopt;
  const auto stat = read_proc_stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  return ProcessStamp{pid, stat->start_time, current_boot()};
}

std::optional<ProcessStamp> ProcessStamp::of_child(pid_t pid) {
  if (!proc_is_ours()) return std::nullopt;
  const auto stat = read_proc_stat(pid);
  if (!stat || stat->ppid != ::getpid()) return std::nullopt;
  return ProcessStamp{pid, stat->start_time, current_boot()};
}

bool stamp_gone(const ProcessStamp& stamp) {
  if (stamp.pid < 2 || stamp.pid >= pid_limit() || !proc_is_ours()) return false;
  const std::string boot = current_boot();
  if (stamp.boot != boot) return !stamp.boot.empty() && !boot.empty();
  const auto stat = read_proc_stat(stamp.pid);
  if (!stat) return process_gone(stamp.pid);
  return stat->start_time != stamp.start_time || stat->state == 'Z' || stat->state == 'X';
}

std::optional<ProvenProcess> ProvenProcess::find(const ProcessStamp& stamp, const Test& also) {
  Judge judge;
  if (also) {
    judge = [&also](pid_t pid, std::string_view cmdline) {
      return also(pid, cmdline) ? ProcAnswer::Yes : ProcAnswer::No;
    };
  }
  return look(stamp, judge).process;
}

ProvenProcess::Look ProvenProcess::look(const ProcessStamp& stamp, const Judge& also) {
  const auto told = [](ProcAnswer answer) {
    return Look{std::nullopt, answer == ProcAnswer::Unknown};
  };
  // 0 and -1 would reach a whole group or every process; 1 is init; ids at or above the
  // limit are never handed out. None of them can be a recorded run.
  if (stamp.pid < 2 || stamp.pid >= pid_limit() || stamp.pid == ::getpid()) return {};
  if (const ProcAnswer ours = proc_numbered_as_ours(); ours != ProcAnswer::Yes) return told(ours);
  const auto boot = boot_id();
  if (!boot) return told(ProcAnswer::Unknown);
  if (stamp.boot != *boot) return {};
  // The descriptor first: a stat read afterwards that still matches shows that it holds the
  // stamp's process, not one that took the id over in between.
  UniqueFd pidfd = open_pidfd(stamp.pid);
  ProvenProcess proven(stamp.pid, stamp.start_time, std::move(pidfd));
  if (const ProcAnswer there = proven.still_there_told(); there != ProcAnswer::Yes) {
    return told(there);
  }
  if (also) {
    auto cmdline = read_proc_file(proc_path(stamp.pid, "cmdline"), kProcCap);
    if (!cmdline) return told(answer_of(cmdline.error()));
    if (const ProcAnswer judged = also(stamp.pid, *cmdline); judged != ProcAnswer::Yes) {
      return told(judged);
    }
    // What was read may have been of a later holder of the id.
    if (const ProcAnswer there = proven.still_there_told(); there != ProcAnswer::Yes) {
      return told(there);
    }
  }
  return Look{std::move(proven), false};
}

ProcAnswer ProvenProcess::still_there_told() const {
  if (pidfd_ && pidfd_ended(pidfd_.get(), 0)) return ProcAnswer::No;
  const auto stat = proc_stat_of(pid_);
  if (!stat) return answer_of(stat.error());
  if (stat->state == 'Z' || stat->state == 'X' || stat->start_time != start_) {
    return ProcAnswer::No;
  }
  return ProcAnswer::Yes;
}

std::optional<ProcStat> ProvenProcess::live_stat() const {
  if (pidfd_ && pidfd_ended(pidfd_.get(), 0)) return std::nullopt;
  auto stat = read_proc_stat(pid_);
  if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->start_time != start_) {
    return std::nullopt;
  }
  return stat;
}

bool ProvenProcess::signal(int sig) const {
  if (pidfd_) return pidfd_signal(pidfd_.get(), sig);
  return still_there() && ::kill(pid_, sig) == 0;
}

bool ProvenProcess::signal_group(int sig) const {
  const auto stat = live_stat();
  // Only a group the process still leads: its id is then held by the process and cannot
  // name anybody else's group.
  if (!stat || stat->pgrp != pid_ || pid_ < 2) return false;
  return ::kill(-pid_, sig) == 0;
}

void ProvenProcess::kill_outright() const {
  ignore_failure(signal_group(SIGKILL), "a process that leads no group has only itself to end");
  ignore_failure(signal(SIGKILL), "one that cannot be signalled is gone already");
}

bool ProvenProcess::wait_gone(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (pidfd_) {
      if (pidfd_ended(pidfd_.get(), static_cast<int>(std::max<int64_t>(left.count(), 0)))) {
        return true;
      }
    } else if (!still_there()) {
      return true;
    }
    if (left.count() <= 0) return !still_there();
    // Without a descriptor to wait on, the process is looked at again in a moment.
    if (!pidfd_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void for_each_other_process(const std::function<void(ProcessId pid, bool ours)>& seen) {
  auto proc = DirReader::open("/proc");
  if (!proc) return;
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  DirEntry entry;
  for (auto more = proc->next(entry); more && *more; more = proc->next(entry)) {
    const auto pid = pid_in_name(entry.name);
    if (!pid || *pid == self) continue;
    struct stat st;
    if (::fstatat(proc->fd(), entry.name.c_str(), &st, 0) != 0) continue;
    seen(*pid, st.st_uid == me);
  }
}

}  // namespace kelvo
