#include "sys/recorded_group.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "sys/process.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

TEST(RecordedGroup, WhoIsAMember) {
  const ProcessStamp leader{100, 50, "boot"};
  struct Case {
    std::string what;
    std::vector<SeenProcess> seen;
    std::vector<ProcessId> members;
  };
  // pid, pgrp, start, ours, ended
  const SeenProcess lead{100, 100, 50, true, false};
  const SeenProcess child{101, 100, 51, true, false};
  const SeenProcess same_tick{102, 100, 50, true, false};
  const SeenProcess older{90, 100, 49, true, false};
  const SeenProcess elsewhere{103, 7, 60, true, false};
  const SeenProcess theirs{104, 100, 60, false, false};
  const SeenProcess zombie{105, 100, 60, true, true};
  const std::vector<Case> cases = {
      {"the leader and those after it",
       {lead, child, same_tick, older, elsewhere, theirs, zombie},
       {100, 101, 102}},
      {"the leader gone, its group left", {child, older}, {101}},
      // While a group has members its id is not handed out; a process holding the id with
      // another start time shows that the group is gone, and a group of that id now is another's.
      {"the id reused", {SeenProcess{100, 100, 70, true, false}, child}, {}},
      {"the id reused by a zombie", {SeenProcess{100, 3, 70, true, true}, child}, {}},
      {"the leader ended, not yet reaped", {SeenProcess{100, 100, 50, true, true}, child}, {101}},
      {"the leader moved to another group", {SeenProcess{100, 7, 50, true, false}, child}, {101}},
      {"nobody", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recorded_group_members(leader, c.seen), c.members) << c.what;
  }
  // Ids 0 and 1 lead no group of a script.
  for (const ProcessId pid : {0, 1, -1}) {
    EXPECT_EQ(recorded_group_members(ProcessStamp{pid, 0, "boot"},
                                     {SeenProcess{5, pid, 60, true, false}}),
              std::vector<ProcessId>{})
        << pid;
  }
}

bool alive(ProcessId pid, uint64_t start) {
  const auto stat = read_proc_stat(pid);
  return stat && stat->start_time == start && stat->state != 'Z' && stat->state != 'X';
}

class RecordedGroupLive : public test_support::StoreFixture {};

// A script leading its group with a child in it, and a process that started before the script
// and then joined its group: the group's end takes the script and its child, never the older
// one; a stamp of an earlier holder of the script's id (the id reused since) ends nothing.
TEST_F(RecordedGroupLive, EndsTheGroupButNotAnOlderMemberNorAReusedId) {
  const pid_t older = ::fork();
  ASSERT_GE(older, 0);
  if (older == 0) {
    for (;;) ::pause();
  }
  const auto older_stamp = ProcessStamp::of(older);
  ASSERT_TRUE(older_stamp.has_value());
  // The script starts in a later clock tick than the older process.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::string file = (dir_ / "child").string();
  RunSpec spec;
  spec.argv = {"sh", "-c", "sleep 300 & echo $! > \"$0\"; wait", file};
  spec.own_process_group = true;
  spec.out = OutputSpec::discard();
  Process script;
  ASSERT_TRUE(script.start(spec).ok());
  const auto leader = ProcessStamp::of_child(script.pid());
  ASSERT_TRUE(leader.has_value());
  ASSERT_LT(older_stamp->start_time, leader->start_time);
  ProcessId child = 0;
  for (int i = 0; i < 6000 && child == 0; ++i) {
    std::ifstream in(file);
    in >> child;
    if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(child, 0);
  const auto child_stamp = ProcessStamp::of(child);
  ASSERT_TRUE(child_stamp.has_value());
  ASSERT_EQ(::setpgid(older, script.pid()), 0);
  ASSERT_EQ(read_proc_stat(older)->pgrp, script.pid());

  // The script holds the id, but the stamp is of an earlier holder: whatever started after that
  // one is no member of its group, which is gone.
  end_recorded_groups({ProcessStamp{leader->pid, leader->start_time - 1, leader->boot}});
  EXPECT_TRUE(alive(script.pid(), leader->start_time));
  EXPECT_TRUE(alive(child, child_stamp->start_time));
  EXPECT_TRUE(alive(older, older_stamp->start_time));

  end_recorded_groups({*leader});
  EXPECT_FALSE(alive(script.pid(), leader->start_time));
  EXPECT_FALSE(alive(child, child_stamp->start_time));
  EXPECT_TRUE(alive(older, older_stamp->start_time));

  ::kill(older, SIGKILL);
  ::kill(child, SIGKILL);
  ::kill(-script.pid(), SIGKILL);
  int status;
  ::waitpid(older, &status, 0);
  auto ended = script.wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->status.exited);
  EXPECT_EQ(ended->status.code, SIGKILL);
}

}  // namespace
}  // namespace kelvo
