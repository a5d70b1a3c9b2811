// The frame as a user meets it: global options, fixed texts, exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace kelvo::e2e {
namespace {

// The general usage text byte for byte: the one copy the tests keep.
const std::string kUsage =
    "kelvo: local brelt\n"
    "usage: kelvo [--skill] <cmd> [--json|--jq E] [args]\n"
    "issue pr task label milestone ci wiki\n"
    "release merge init skill spec\n"
    "'cmd -h' for help\n"
    "contract: kelvo --skill\n";

struct Case {
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
};

TEST(Frame, GlobalOptionsAndFixedTexts) {
  ASSERT_EQ(kUsage.size(), 181u);
  const std::string contract = source_file("spec/contract.txt");
  ASSERT_EQ(contract.size(), 991u);
  const std::vector<Case> cases = {
      {{}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"--"}, 0, kUsage, ""},
      {{"--json"}, 0, kUsage, ""},
      {{"-V"}, 0, "kelvo 4.20.0\n", ""},
      {{"--version"}, 0, "kelvo 4.20.0\n", ""},
      {{"-V", "issue", "list"}, 0, "kelvo 4.20.0\n", ""},
      {{"--skill"}, 0, contract, ""},
      {{"--skill", "-V"}, 0, "kelvo 4.20.0\n", ""},
      {{"--jq"}, 2, "", "usage: --jq: needs value\n"},
      {{"--jq=", "issue"}, 2, "", "usage: --jq: needs value\n"},
      {{"---x/y"}, 2, "", "usage: unknown flag: --y\n"},
      {{"--a/"}, 2, "", "usage: unknown flag: --\n"},
      {{"--bogus"}, 2, "", "usage: unknown flag: --bogus\n"},
      {{"-x"}, 2, "", "usage: unknown flag: -x\n"},
      {{"Issue"}, 2, "", "usage: unknown command: Issue\n"},
      {{""}, 2, "", "usage: unknown command: \n"},
      {{"--", "-V"}, 2, "", "usage: unknown command: -V\n"},
      {{"--version", "BAD!"}, 2, "", "usage: unknown command: BAD!\n"},
      {{"-"}, 2, "", "usage: unknown command: -\n"},
      {{"\xff"}, 2, "", "usage: argument is not valid utf-8\n"},
  };
  TempDir dir;
  for (const auto& c : cases) expect_kelvo(dir.path(), c.args, c.code, c.out, c.err);
}

// Runs kelvo with its standard output on a pipe whose reader is already gone, or with the
// three standard descriptors closed; returns the exit status as waitpid reports it.
int run_with_fds(const std::vector<std::string>& args, bool closed_reader, bool close_std) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  if (closed_reader) ::close(p[0]);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (close_std) {
      ::close(0);
      ::close(1);
      ::close(2);
    } else {
      ::dup2(p[1], 1);
    }
    std::vector<char*> argv;
    std::string bin = kelvo_binary();
    argv.push_back(bin.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  if (!closed_reader) ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return st;
}

TEST(Frame, BrokenPipeEndsWithExitZero) {
  int st = run_with_fds({"--skill"}, true, false);
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(Frame, ClosedStandardDescriptorsAreSurvived) {
  int st = run_with_fds({"--version"}, false, true);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  st = run_with_fds({"Bad"}, false, true);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 2);
}

}  // namespace
}  // namespace kelvo::e2e
