#include "sys/process.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace kelvo {
namespace {

TEST(Process, LargeInputAndOutputDoNotDeadlock) {
  // Far more than a pipe holds in each direction: the child writes while we still write.
  std::string input(4 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
  Process p;
  ProcessSpec spec;
  spec.argv = {"cat"};
  spec.in = Stream::Pipe;
  spec.out = Stream::Capture;
  ASSERT_TRUE(p.start(spec));
  EXPECT_TRUE(p.write_stdin_and_close(input));
  auto ex = p.wait();
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->success());
  EXPECT_EQ(p.out(), input);
}

TEST(Process, ExitStatusSignalsEnvironmentAndDirectory) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    std::string script;
    bool exited;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"exit 3", true, 3, "", ""},
      {"printf out; printf err >&2", true, 0, "out", "err"},
      {"printf %s \"$KELVO_X\"", true, 0, "v=1", ""},
      {"pwd", true, 0, "/\n", ""},
      {"kill -TERM $$", false, SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    Process p;
    ProcessSpec spec;
    spec.argv = {"sh", "-c", c.script};
    spec.cwd = "/";
    spec.env = {{"KELVO_X", "v=1"}};
    spec.out = Stream::Capture;
    spec.err = Stream::Capture;
    ASSERT_TRUE(p.start(spec)) << c.script;
    auto ex = p.wait();
    ASSERT_TRUE(ex) << c.script;
    EXPECT_EQ(ex->exited, c.exited) << c.script;
    EXPECT_EQ(ex->code, c.code) << c.script;
    EXPECT_EQ(p.out(), c.out) << c.script;
    EXPECT_EQ(p.err(), c.err) << c.script;
  }
}

TEST(Process, MissingProgramDoesNotStart) {
  Process p;
  ProcessSpec spec;
  spec.argv = {"kelvo-no-such-program-here"};
  EXPECT_FALSE(p.start(spec));
  spec.argv = {"/nonexistent/prog"};
  EXPECT_FALSE(p.start(spec));
}

}  // namespace
}  // namespace kelvo
