#include "sys/marked_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/proc_identity.h"
#include "sys/process.h"

namespace kelvo {
namespace {

using namespace std::string_literals;

TEST(MarkedProcesses, WhatIsAMark) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0f6b4c1e-9d2a-4f7e-8c3b-5a1d2e3f4a5b", true},
      {"abcdefgh", true},
      {"ABC-1234", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"abcdefg", false},
      {"", false},
      {"abcd,efgh", false},
      {"abcd efgh", false},
      {"abcd=efgh", false},
      {"abcdefg\n", false},
  };
  for (const auto& [word, mark] : cases) EXPECT_EQ(is_mark(word), mark) << word;
}

TEST(MarkedProcesses, EnvironmentsThatCarryAMark) {
  const std::string m = "mark-0001";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"A=1\0KELVO_MARK=mark-0001\0B=2\0"s, true},
      {"KELVO_MARK=mark-0001"s, true},
      {"KELVO_MARK=outer-001,mark-0001,inner-01\0"s, true},
      {"KELVO_MARK=outer-001,mark-0001\0"s, true},
      // The mark as part of another, under another name, or as a value of a later entry.
      {"KELVO_MARK=mark-00011\0"s, false},
      {"KELVO_MARK=xmark-0001\0"s, false},
      {"KELVO_MARKS=mark-0001\0"s, false},
      {"XKELVO_MARK=mark-0001\0"s, false},
      {"A=KELVO_MARK=mark-0001\0"s, false},
      {"KELVO_MARK=\0mark-0001\0"s, false},
      {"KELVO_MARK\0"s, false},
      {""s, false},
  };
  for (const auto& [env, carries] : cases) EXPECT_EQ(environment_carries(env, m), carries) << env;
  // A word that is no mark is carried by no environment.
  EXPECT_FALSE(environment_carries("KELVO_MARK=a,b\0"s, "a,b"));
  EXPECT_FALSE(environment_carries("KELVO_MARK=\0"s, ""));
}

// The test process's own KELVO_MARK, set for one test and put back as it was.
class OwnMarks {
 public:
  explicit OwnMarks(const char* value) {
    if (const char* old = std::getenv("KELVO_MARK")) old_ = old;
    if (value == nullptr) {
      ::unsetenv("KELVO_MARK");
    } else {
      ::setenv("KELVO_MARK", value, 1);
    }
  }
  ~OwnMarks() {
    if (old_) {
      ::setenv("KELVO_MARK", old_->c_str(), 1);
    } else {
      ::unsetenv("KELVO_MARK");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(MarkedProcesses, ChildrenCarryTheInheritedMarksFirst) {
  {
    const OwnMarks none(nullptr);
    EXPECT_EQ(marks_for_children("inner-01"), "inner-01");
  }
  {
    const OwnMarks outer("outer-01");
    EXPECT_EQ(marks_for_children("inner-01"), "outer-01,inner-01");
  }
}

// A sleeping child of ours with KELVO_MARK set to `marks` (none: unset).
class Sleeper {
 public:
  explicit Sleeper(const std::optional<std::string>& marks) {
    RunSpec spec;
    spec.argv = {"sleep", "300"};
    if (marks) spec.env = {{"KELVO_MARK", *marks}};
    started_ = child_.start(spec).ok();
  }
  ~Sleeper() {
    if (alive()) ::kill(child_.pid(), SIGKILL);
  }
  bool started() const { return started_; }
  // Whether it runs: not ended, not a zombie waiting to be reaped.
  bool alive() const {
    const auto stat = read_proc_stat(child_.pid());
    return child_.pid() > 0 && stat && stat->state != 'Z';
  }

 private:
  Process child_;
  bool started_ = false;
};

TEST(MarkedProcesses, KillMarkedEndsOnlyTheProcessesThatCarryTheMark) {
  const std::string pid = std::to_string(::getpid());
  const std::string mine = "test-" + pid + "-a";
  const std::string other = "test-" + pid + "-b";
  const OwnMarks none(nullptr);
  struct Case {
    std::optional<std::string> marks;
    bool ends;
  };
  const std::vector<Case> cases = {
      {mine, true},        {other + "," + mine, true}, {other, false},
      {mine + "x", false}, {std::nullopt, false},
  };
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  for (const Case& c : cases) {
    sleepers.push_back(std::make_unique<Sleeper>(c.marks));
    ASSERT_TRUE(sleepers.back()->started());
  }
  // The children have started their program once start() returned (the spawn waits for the
  // exec), so /proc shows their own environments. A process that carries the mark itself never
  // ends what carries it.
  {
    const OwnMarks own(mine.c_str());
    kill_marked(mine);
    for (const auto& s : sleepers) EXPECT_TRUE(s->alive());
  }
  // A word that is no mark reaches nothing.
  kill_marked("test");
  for (const auto& s : sleepers) EXPECT_TRUE(s->alive());
  kill_marked(mine);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sleepers[i]->alive(), !cases[i].ends) << cases[i].marks.value_or("(none)");
  }
}

}  // namespace
}  // namespace kelvo
