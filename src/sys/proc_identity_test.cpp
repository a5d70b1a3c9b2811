#include "sys/proc_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "sys/process.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

// A child of ours that sleeps until it is killed.
class Sleeper {
 public:
  Sleeper() {
    RunSpec spec;
    spec.argv = {"sleep", "300"};
    started_ = child_.start(spec).ok();
  }
  ~Sleeper() {
    if (child_.pid() > 0) ::kill(child_.pid(), SIGKILL);
  }
  bool started() const { return started_; }
  pid_t pid() const { return child_.pid(); }
  Process& process() { return child_; }

 private:
  Process child_;
  bool started_ = false;
};

TEST(ProcStat, ReadsThisProcess) {
  const auto stat = read_proc_stat(::getpid());
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->state, 'R');
  EXPECT_EQ(stat->ppid, ::getppid());
  EXPECT_EQ(stat->pgrp, ::getpgrp());
  EXPECT_TRUE(proc_is_ours());
  EXPECT_FALSE(read_proc_stat(0).has_value());
  EXPECT_GT(pid_limit(), 1);
  EXPECT_EQ(works_in(::getpid(), std::filesystem::current_path().string()), ProcAnswer::Yes);
  EXPECT_EQ(works_in(::getpid(), "."), ProcAnswer::Yes);
  EXPECT_EQ(works_in(::getpid(), "/proc"), ProcAnswer::No);
  EXPECT_EQ(works_in(::getpid(), "/no/such/directory"), ProcAnswer::No);
}

TEST(ProcessStampText, ReadsBackAndRefusesAnythingElse) {
  const ProcessStamp stamp{1234, 567, "ee604779-3fc4-4a46-9458-bd6ccf16eefd"};
  EXPECT_EQ(stamp.text(), "1234:567:ee604779-3fc4-4a46-9458-bd6ccf16eefd");
  const auto back = ProcessStamp::parse(stamp.text());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pid, 1234);
  EXPECT_EQ(back->start_time, 567u);
  EXPECT_EQ(back->boot, stamp.boot);
  for (const char* bad : {"", "1", "1:2", "x:2:ab", "1:y:ab", "1:2:AB", "-1:2:ab", "+1:2:ab",
                          "4294967295:1:ab", "1:18446744073709551616:ab", "1:2:a b"}) {
    EXPECT_FALSE(ProcessStamp::parse(bad).has_value()) << bad;
  }
}

// Whether the process has gone to sleep, its program fully in place, within a few seconds.
bool asleep(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const auto stat = read_proc_stat(pid);
    if (stat && stat->state == 'S') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A process id as our names hold one, written by to_string: nothing else reads as one.
TEST(PidInName, DecimalWithoutLeadingZeroWithinPidT) {
  const struct {
    std::string_view text;
    std::optional<pid_t> want;
  } cases[] = {
      {"1", 1},
      {"4194304", 4194304},
      {"2147483647", 2147483647},
      {"2147483648", {}},
      {"99999999999", {}},
      {"0", {}},
      {"07", {}},
      {"", {}},
      {"+7", {}},
      {"-7", {}},
      {"7 ", {}},
      {"7a", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pid_in_name(c.text), c.want) << c.text;
}

// Only an id that no process holds is gone: a running process, one ended but not reaped, and
// ids that kill(2) reads as process groups are not.
TEST(ProcessGone, OnlyAnIdNoProcessHolds) {
  Sleeper sleeper;
  ASSERT_TRUE(sleeper.started());
  const pid_t pid = sleeper.pid();
  EXPECT_FALSE(process_gone(pid));
  EXPECT_FALSE(process_gone(::getpid()));
  EXPECT_FALSE(process_gone(0));
  EXPECT_FALSE(process_gone(-1));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Ended, not yet reaped (waited for without reaping): its id is still its own.
  siginfo_t info;
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(process_gone(pid));
  ASSERT_TRUE(sleeper.process().wait().ok());
  EXPECT_TRUE(process_gone(pid));
}

TEST(ProvenProcess, OnlyTheStampedLiveProcess) {
  Sleeper child;
  ASSERT_TRUE(child.started());
  // Until then its command line may still be empty.
  ASSERT_TRUE(asleep(child.pid()));
  const auto stamp = ProcessStamp::of(child.pid());
  ASSERT_TRUE(stamp.has_value());
  struct Case {
    std::string what;
    ProcessStamp stamp;
  };
  const auto self = ProcessStamp::of(::getpid());
  const auto init = ProcessStamp::of(1);
  ASSERT_TRUE(self && init);
  const std::vector<Case> refused = {
      {"another start time", {stamp->pid, stamp->start_time + 1, stamp->boot}},
      {"another boot", {stamp->pid, stamp->start_time, "00000000-0000-4000-8000-000000000000"}},
      {"this process", *self},
      {"init", *init},
      {"id 0", {0, stamp->start_time, stamp->boot}},
      {"id -1", {-1, stamp->start_time, stamp->boot}},
      {"beyond the limit", {pid_limit(), stamp->start_time, stamp->boot}},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(ProvenProcess::find(c.stamp).has_value()) << c.what;
  }
  EXPECT_FALSE(
      ProvenProcess::find(*stamp, [](pid_t, std::string_view) { return false; }).has_value());
  std::string seen;
  const auto proven = ProvenProcess::find(*stamp, [&](pid_t pid, std::string_view cmdline) {
    EXPECT_EQ(pid, child.pid());
    seen = cmdline;
    return cmdline == std::string_view(
                          "sleep\0"
                          "300\0",
                          10);
  });
  ASSERT_TRUE(proven.has_value()) << seen;
  EXPECT_FALSE(proven->wait_gone(0ms));
  // The child leads no group of its own.
  EXPECT_FALSE(proven->signal_group(SIGKILL));
  EXPECT_TRUE(proven->signal(SIGTERM));
  EXPECT_TRUE(proven->wait_gone(10s));
  // Ended but not reaped, then reaped: gone either way.
  EXPECT_FALSE(ProvenProcess::find(*stamp).has_value());
  auto waited = child.process().wait();
  ASSERT_TRUE(waited.ok());
  EXPECT_FALSE(waited->status.exited);
  EXPECT_EQ(waited->status.code, SIGTERM);
  EXPECT_FALSE(ProvenProcess::find(*stamp).has_value());
  EXPECT_FALSE(proven->signal(SIGTERM));
}

// Every descriptor below a lowered limit taken while it lives, so that no file can be opened:
// what a process out of descriptors meets.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    ::getrlimit(RLIMIT_NOFILE, &before_);
    const int lowest = ::dup(STDIN_FILENO);
    if (lowest >= 0) ::close(lowest);
    struct rlimit low = before_;
    low.rlim_cur = static_cast<rlim_t>(lowest + 8);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) taken_.push_back(fd);
  }
  ~NoDescriptorsLeft() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before_);
  }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

 private:
  struct rlimit before_ {};
  std::vector<int> taken_;
};

// A look that cannot read /proc, or whose judge cannot tell, says that it cannot tell, where find
// takes it for no process; a process that is gone, or that the judge refuses, is a plain no.
TEST(ProvenProcess, ALookThatCannotReadCannotTell) {
  Sleeper child;
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(asleep(child.pid()));
  const auto stamp = ProcessStamp::of(child.pid());
  ASSERT_TRUE(stamp.has_value());
  ProvenProcess::Look starved;
  bool found_starved = true;
  {
    const NoDescriptorsLeft full;
    starved = ProvenProcess::look(*stamp);
    found_starved = ProvenProcess::find(*stamp).has_value();
  }
  EXPECT_TRUE(starved.unknown);
  EXPECT_FALSE(starved.process.has_value());
  EXPECT_FALSE(found_starved);
  const auto seen = ProvenProcess::look(*stamp);
  EXPECT_FALSE(seen.unknown);
  EXPECT_TRUE(seen.process.has_value());
  struct Judged {
    ProcAnswer answer;
    bool unknown;
    bool proven;
  };
  for (const Judged& j :
       {Judged{ProcAnswer::Yes, false, true}, Judged{ProcAnswer::No, false, false},
        Judged{ProcAnswer::Unknown, true, false}}) {
    const auto look =
        ProvenProcess::look(*stamp, [&](pid_t, std::string_view) { return j.answer; });
    EXPECT_EQ(look.unknown, j.unknown) << static_cast<int>(j.answer);
    EXPECT_EQ(look.process.has_value(), j.proven) << static_cast<int>(j.answer);
  }
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  ASSERT_TRUE(child.process().wait().ok());
  const auto gone = ProvenProcess::look(*stamp);
  EXPECT_FALSE(gone.unknown);
  EXPECT_FALSE(gone.process.has_value());
}

class ProvenGroup : public test_support::StoreFixture {};

TEST_F(ProvenGroup, SignalsTheGroupItLeads) {
  // The leader and a child of its own in its group; the child's id goes to a file.
  const std::string file = (dir_ / "child").string();
  RunSpec spec;
  spec.argv = {"sh", "-c", "sleep 300 & echo $! > \"$0\"; wait", file};
  spec.own_process_group = true;
  Process leader;
  ASSERT_TRUE(leader.start(spec).ok());
  ASSERT_TRUE(asleep(leader.pid()));
  const pid_t child = std::stoi(slurp(file));
  const auto stamp = ProcessStamp::of(leader.pid());
  ASSERT_TRUE(stamp.has_value());
  const auto proven = ProvenProcess::find(*stamp);
  ASSERT_TRUE(proven.has_value());
  EXPECT_TRUE(proven->signal_group(SIGKILL));
  auto waited = leader.wait();
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited->status.code, SIGKILL);
  // The child got it too: it ends (and is left a zombie until whoever adopted it reaps it).
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    const auto stat = read_proc_stat(child);
    ended = !stat || stat->state == 'Z';
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
}

class ProcessTies : public test_support::StoreFixture {
 protected:
  // A sleep started in `cwd` with its standard output on `out`; killed with the fixture.
  pid_t start(const std::string& cwd, const OutputSpec& out) {
    RunSpec spec;
    spec.argv = {"sleep", "300"};
    spec.cwd = cwd;
    spec.out = out;
    auto& child = children_.emplace_back(std::make_unique<Process>());
    EXPECT_TRUE(child->start(spec).ok());
    return child->pid();
  }
  void TearDown() override {
    for (auto& child : children_) ::kill(child->pid(), SIGKILL);
  }
  std::vector<std::unique_ptr<Process>> children_;
};

// Where a process works, and a file without a name it writes to, tell a step from any other
// process: each is judged by the directory itself, not by the way a path spells it.
TEST_F(ProcessTies, WorkingDirectoryAndUnnamedOutput) {
  const std::filesystem::path a = dir_ / "a";
  std::filesystem::create_directories(a / "b");
  std::filesystem::create_directories(dir_ / "other");
  std::filesystem::create_directory_symlink(a, dir_ / "link");
  UniqueFd unnamed(::open(a.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(unnamed);
  UniqueFd named(::open((a / "named").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(named);
  const pid_t deep = start((a / "b").string(), OutputSpec::to_fd(unnamed.get()));
  const pid_t plain = start(dir_.string(), OutputSpec::to_fd(named.get()));
  ASSERT_TRUE(asleep(deep));
  ASSERT_TRUE(asleep(plain));
  struct Case {
    pid_t pid;
    std::filesystem::path dir;
    bool within;
    bool unnamed_in;
  };
  const std::vector<Case> cases = {
      {deep, a / "b", true, false},         {deep, a, true, true},
      {deep, dir_ / "link", true, true},    {deep, dir_, true, false},
      {deep, dir_ / "other", false, false}, {deep, "/no/such", false, false},
      {plain, dir_, true, false},           {plain, a, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(works_within(c.pid, c.dir.string()), c.within) << c.pid << " " << c.dir;
    EXPECT_EQ(holds_unnamed_file_in(c.pid, STDOUT_FILENO, c.dir.string()), c.unnamed_in)
        << c.pid << " " << c.dir;
  }
  // The file once removed: the descriptor holds a file without a name.
  ::unlink((a / "named").c_str());
  EXPECT_TRUE(holds_unnamed_file_in(plain, STDOUT_FILENO, a.string()));
  EXPECT_FALSE(holds_unnamed_file_in(plain, STDERR_FILENO, a.string()));
  EXPECT_FALSE(works_within(0, "/"));
  EXPECT_FALSE(holds_unnamed_file_in(0, STDOUT_FILENO, a.string()));
}

}  // namespace
}  // namespace kelvo
