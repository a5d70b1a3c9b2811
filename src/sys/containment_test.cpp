#include "sys/containment.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "sys/proc_identity.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

struct Recorded {
  pid_t pid;
  uint64_t start;
};

// A script that starts three processes meant to outlive it and writes "<pid> <start>" for
// each to `file`: a child in its group, a child in a session of its own, and a grandchild
// whose parent has gone. Its output is not captured: a pipe the children held would keep the
// wait going until they end.
RunSpec leaving_script(const std::string& file) {
  RunSpec spec;
  spec.argv = {
      "sh", "-c",
      "rec() { echo \"$1 $(cut -d' ' -f22 /proc/$1/stat)\" >> \"$0\"; }\n"
      "sleep 300 & rec $!\n"
      "setsid sleep 301 & rec $!\n"
      "sh -c 'sleep 302 & echo \"$! $(cut -d\" \" -f22 /proc/$!/stat)\" >> \"$0\"' \"$0\"\n",
      file};
  spec.out = OutputSpec::discard();
  spec.err = OutputSpec::discard();
  return spec;
}

std::vector<Recorded> parse(const std::string& text) {
  std::vector<Recorded> out;
  std::smatch m;
  const std::regex line("([0-9]+) ([0-9]+)\n");
  for (auto it = text.cbegin(); std::regex_search(it, text.cend(), m, line); it = m[0].second) {
    out.push_back({std::stoi(m[1].str()), std::stoull(m[2].str())});
  }
  return out;
}

bool running(const Recorded& p) {
  const auto stat = read_proc_stat(p.pid);
  return stat && stat->start_time == p.start && stat->state != 'Z';
}

class ContainmentTest : public test_support::StoreFixture {
 protected:
  std::string file() const { return (dir_ / "procs").string(); }
};

bool subreaper() {
  int held = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &held, 0, 0, 0) == 0 && held != 0;
}

TEST_F(ContainmentTest, LeavesNoDescendantBehind) {
  std::vector<Recorded> left;
  {
    Containment contain;
    EXPECT_TRUE(subreaper());
    auto ran = contain.run(leaving_script(file()));
    ASSERT_TRUE(ran.ok());
    EXPECT_TRUE(ran->status.success());
    left = parse(slurp(file()));
    ASSERT_EQ(left.size(), 3u);
    // The script is gone, what it started runs on; the grandchild whose parent has gone is
    // ours now.
    for (const Recorded& p : left) EXPECT_TRUE(running(p)) << p.pid;
    const auto orphan = read_proc_stat(left[2].pid);
    ASSERT_TRUE(orphan.has_value());
    EXPECT_EQ(orphan->ppid, ::getpid());
    contain.sweep();
    for (const Recorded& p : left) EXPECT_FALSE(running(p)) << p.pid;
    // Everything it killed has been reaped too.
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_FALSE(subreaper());
}

TEST_F(ContainmentTest, EndingItSweeps) {
  std::vector<Recorded> left;
  {
    Containment contain;
    auto ran = contain.run(leaving_script(file()));
    ASSERT_TRUE(ran.ok());
    left = parse(slurp(file()));
    ASSERT_EQ(left.size(), 3u);
  }
  for (const Recorded& p : left) EXPECT_FALSE(running(p)) << p.pid;
}

TEST_F(ContainmentTest, EachScriptLeadsAGroupOfItsOwn) {
  Containment contain;
  RunSpec spec;
  spec.argv = {"sh", "-c", "cut -d' ' -f5 /proc/$$/stat; echo $$"};
  spec.out = OutputSpec::capture();
  pid_t seen = 0;
  auto ran = contain.run(spec, [&](pid_t pid) {
    seen = pid;
    return true;
  });
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->out, std::to_string(seen) + "\n" + std::to_string(seen) + "\n");
}

// A script whose start is refused (it could not be recorded) never runs: it is killed at once,
// before it could start anything, and the run comes back with its end without waiting for it.
TEST_F(ContainmentTest, ARefusedScriptStartsNothingAndIsKilled) {
  Containment contain;
  RunSpec spec;
  spec.argv = {"sh", "-c",
               "sleep 60 & echo \"$! $(cut -d' ' -f22 /proc/$!/stat)\" >> \"$0\"\nexec sleep 60",
               file()};
  spec.out = OutputSpec::discard();
  std::vector<Recorded> left_while_refusing;
  pid_t refused = 0;
  auto ran = contain.run(spec, [&](pid_t pid) {
    refused = pid;
    // Long enough for a script let go to have started its child.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    left_while_refusing = parse(slurp(file()));
    return false;
  });
  ASSERT_TRUE(ran.ok());
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(ran->status.exited);
  EXPECT_EQ(ran->status.code, SIGKILL);
  EXPECT_EQ(left_while_refusing.size(), 0u);
  EXPECT_EQ(slurp(file()), "");
}

}  // namespace
}  // namespace kelvo
