#include "sys/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "sys/proc_identity.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using test_support::StoreFixture;

class ProcessTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ::signal(SIGPIPE, SIG_IGN);  // as the frame does
  }
  static RunSpec sh(const std::string& script) {
    RunSpec spec;
    spec.argv = {"sh", "-c", script};
    return spec;
  }
  // run_process, or with the child started held and let go at once.
  static Result<RunOutput, SpawnError> run_as(RunSpec spec, bool held) {
    if (!held) return run_process(spec);
    spec.held = true;
    Process p;
    if (auto started = p.start(spec); !started) return forward_error(std::move(started));
    if (auto let_go = p.release(); !let_go) return forward_error(std::move(let_go));
    return p.wait();
  }
};

// Points one of our own descriptors at a file for one scope, so that inherited streams can
// be seen.
class Redirect {
 public:
  Redirect(int target, const fs::path& file) : target_(target), saved_(::dup(target)) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, target);
    ::close(fd);
  }
  ~Redirect() {
    ::dup2(saved_, target_);
    ::close(saved_);
  }

 private:
  int target_;
  int saved_;
};

TEST_F(ProcessTest, LargeStreamsBothWaysDoNotDeadlock) {
  // Far more than a pipe holds in each direction, on both output streams at once: the child
  // writes while we still write its input.
  std::string input(4 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 4093) input[i] = '\n';
  RunSpec spec = sh("tee /dev/stderr");
  spec.in = StdinSpec::buffer(input);
  spec.err = OutputSpec::capture();
  auto r = run_process(spec);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->err, input);

  // A child that reads none of a large input still ends, and so do we.
  spec = sh("printf done");
  spec.in = StdinSpec::buffer(input);
  r = run_process(spec);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "done");
}

// Output handed over piece by piece arrives whole and in order, while standard error is
// still collected; a handler that wants no more closes the pipe on a child that writes on.
TEST_F(ProcessTest, OutputPiecesAndStoppingEarly) {
  RunSpec spec = sh("seq 1 200000; echo done >&2");
  spec.err = OutputSpec::capture();
  std::string joined;
  size_t pieces = 0;
  Process p;
  ASSERT_TRUE(p.start(spec));
  auto r = p.wait([&](std::string_view piece) {
    joined += piece;
    ++pieces;
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "done\n");
  auto whole = run_process(sh("seq 1 200000"));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(joined == whole->out);
  EXPECT_GT(pieces, 1u);

  // `yes` never ends by itself: it ends on the broken pipe once we stop reading.
  Process endless;
  RunSpec yes;
  yes.argv = {"yes"};
  ASSERT_TRUE(endless.start(yes));
  size_t got = 0;
  auto stopped = endless.wait([&](std::string_view piece) {
    got += piece.size();
    return got < (1 << 20);
  });
  ASSERT_TRUE(stopped);
  EXPECT_GE(got, size_t{1} << 20);
  EXPECT_FALSE(stopped->status.exited);
  EXPECT_EQ(stopped->status.code, SIGPIPE);
}

// Standard error handed over piece by piece, beside standard output: each stream to its own
// handler, whole and in order, none of it in RunOutput; a handler that stops reading its
// stream leaves the other one flowing.
TEST_F(ProcessTest, ErrorPiecesBesideOutputPieces) {
  RunSpec spec = sh("seq 1 100000 >&2; echo out; echo end >&2");
  spec.err = OutputSpec::capture();
  std::string out, err;
  Process p;
  ASSERT_TRUE(p.start(spec));
  auto r = p.wait(
      [&](std::string_view piece) {
        out += piece;
        return true;
      },
      [&](std::string_view piece) {
        err += piece;
        return true;
      });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(out, "out\n");
  auto whole = run_process(sh("seq 1 100000; echo end"));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(err == whole->out);

  // `yes` on standard error ends on the broken pipe once we stop reading it, and what it
  // wrote on standard output first has arrived.
  spec = sh("echo first; exec yes >&2");
  spec.err = OutputSpec::capture();
  Process endless;
  ASSERT_TRUE(endless.start(spec));
  out.clear();
  size_t got = 0;
  auto stopped = endless.wait(
      [&](std::string_view piece) {
        out += piece;
        return true;
      },
      [&](std::string_view piece) {
        got += piece.size();
        return got < (1 << 20);
      });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(out, "first\n");
  EXPECT_GE(got, size_t{1} << 20);
  EXPECT_FALSE(stopped->status.exited);
  EXPECT_EQ(stopped->status.code, SIGPIPE);
}

TEST_F(ProcessTest, ExitStatusSignalAndCapturedStreams) {
  struct Case {
    std::string script;
    ExitStatus status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"exit 3", {true, 3}, "", ""},
      {"exit 0", {true, 0}, "", ""},
      {"printf out; printf err >&2", {true, 0}, "out", "err"},
      {"printf partial; kill -TERM $$", {false, SIGTERM}, "partial", ""},
      {"kill -KILL $$", {false, SIGKILL}, "", ""},
      {"cat", {true, 0}, "", ""},  // input from the null device by default
  };
  for (const auto& c : cases) {
    RunSpec spec = sh(c.script);
    spec.err = OutputSpec::capture();
    auto r = run_process(spec);
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ(r->status.exited, c.status.exited) << c.script;
    EXPECT_EQ(r->status.code, c.status.code) << c.script;
    EXPECT_EQ(r->status.success(), c.status.exited && c.status.code == 0) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
  }
}

TEST_F(ProcessTest, StartFailuresAreNotExitStatuses) {
  write_file(dir_ / "not-executable", "#!/bin/sh\nexit 0\n");
  write_file(dir_ / "no-format", std::string("\x01\x02\x03 not a program\n"));
  fs::permissions(dir_ / "no-format", fs::perms::owner_all);
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    int error_number;
    // Only running the program tells: a held child fails when let go, not at its start.
    bool when_run;
  };
  const std::vector<Case> cases = {
      {{"kelvo-no-such-program-here"}, "", ENOENT, false},
      {{"/nonexistent/prog"}, "", ENOENT, false},
      {{(dir_ / "not-executable").string()}, "", EACCES, false},
      {{dir_.string()}, "", EACCES, false},
      {{"true"}, (dir_ / "missing").string(), ENOENT, false},
      {{"./not-executable"}, dir_.string(), EACCES, false},
      {{""}, "", ENOENT, false},
      {{std::string(NAME_MAX + 1, 'x')}, "", ENAMETOOLONG, false},
      {{(dir_ / "not-executable" / "below").string()}, "", ENOTDIR, false},
      {{(dir_ / "no-format").string()}, "", ENOEXEC, true},
      {{}, "", EINVAL, false},
  };
  for (const bool held : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = testing::PrintToString(c.argv) + (held ? " held" : "");
      RunSpec spec;
      spec.argv = c.argv;
      spec.cwd = c.cwd;
      auto r = run_as(spec, held);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().error_number, c.error_number) << name;
      if (!held) continue;
      spec.held = true;
      Process p;
      auto started = p.start(spec);
      EXPECT_EQ(started.ok(), c.when_run) << name;
      if (!started) continue;
      auto let_go = p.release();
      ASSERT_FALSE(let_go) << name;
      EXPECT_EQ(let_go.error().error_number, c.error_number) << name;
      EXPECT_EQ(p.pid(), -1) << name;
    }
  }
  Process never_started;
  auto w = never_started.wait();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().error_number, ECHILD);
}

TEST_F(ProcessTest, EnvironmentAddedAndOverridden) {
  ::setenv("KELVO_T_KEPT", "kept", 1);
  ::setenv("KELVO_T_OVER", "old", 1);
  RunSpec spec = sh("env | grep '^KELVO_T_' | sort");
  spec.env = {{"KELVO_T_OVER", "new=value"},
              {"KELVO_T_ADDED", "a"},
              {"KELVO_T_TWICE", "1"},
              {"KELVO_T_TWICE", "2"},
              {"KELVO_T_EMPTY", ""}};
  auto r = run_process(spec);
  ::unsetenv("KELVO_T_KEPT");
  ::unsetenv("KELVO_T_OVER");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out,
            "KELVO_T_ADDED=a\nKELVO_T_EMPTY=\nKELVO_T_KEPT=kept\nKELVO_T_OVER=new=value\n"
            "KELVO_T_TWICE=2\n");
}

TEST_F(ProcessTest, WorkingDirectory) {
  fs::create_directory(dir_ / "work");
  write_file(dir_ / "work" / "script", "#!/bin/sh\npwd\n");
  fs::permissions(dir_ / "work" / "script", fs::perms::owner_all);
  for (const bool held : {false, true}) {
    RunSpec spec = sh("pwd");
    spec.cwd = (dir_ / "work").string();
    auto r = run_as(spec, held);
    ASSERT_TRUE(r) << held;
    const std::string want = fs::canonical(dir_ / "work").string() + "\n";
    EXPECT_EQ(r->out, want) << held;
    // A relative program path is taken from the child's working directory.
    spec.argv = {"./script"};
    r = run_as(spec, held);
    ASSERT_TRUE(r) << held;
    EXPECT_EQ(r->out, want) << held;
  }
}

TEST_F(ProcessTest, InputKinds) {
  write_file(dir_ / "our-stdin", "from our own input\n");
  struct Case {
    StdinSpec in;
    std::string out;
  };
  const std::string bytes("buffer\0bytes\n", 13);
  const std::vector<Case> cases = {
      {StdinSpec::null(), ""},
      {StdinSpec::buffer(bytes), bytes},
      {StdinSpec::buffer(""), ""},
      {StdinSpec::inherit(), "from our own input\n"},
  };
  for (const bool held : {false, true}) {
    for (size_t i = 0; i < cases.size(); ++i) {
      RunSpec spec;
      spec.argv = {"cat"};
      spec.in = cases[i].in;
      int saved = ::dup(0);
      int fd = ::open((dir_ / "our-stdin").c_str(), O_RDONLY | O_CLOEXEC);
      ::dup2(fd, 0);
      ::close(fd);
      auto r = run_as(spec, held);
      ::dup2(saved, 0);
      ::close(saved);
      ASSERT_TRUE(r) << i << held;
      EXPECT_EQ(r->out, cases[i].out) << i << held;
    }
  }
}

TEST_F(ProcessTest, OutputKinds) {
  const fs::path our_out = dir_ / "our-stdout", our_err = dir_ / "our-stderr";
  const fs::path file = dir_ / "to-fd";
  struct Case {
    std::string name;
    OutputSpec out, err;
    std::string captured_out, captured_err, our_out, our_err, file;
  };
  int file_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file_fd, 0);
  const std::vector<Case> cases = {
      {"capture both", OutputSpec::capture(), OutputSpec::capture(), "O", "E", "", "", ""},
      {"discard both", OutputSpec::discard(), OutputSpec::discard(), "", "", "", "", ""},
      {"inherit both", OutputSpec::inherit(), OutputSpec::inherit(), "", "", "O", "E", ""},
      {"both to one fd", OutputSpec::to_fd(file_fd), OutputSpec::to_fd(file_fd), "", "", "", "",
       "OE"},
      // Our descriptor 1 is meant, not the child's captured standard output.
      {"err to our fd 1", OutputSpec::capture(), OutputSpec::to_fd(1), "O", "", "E", "", ""},
      {"out to our fd 2", OutputSpec::to_fd(2), OutputSpec::discard(), "", "", "", "O", ""},
  };
  for (const bool held : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = c.name + (held ? " held" : "");
      ASSERT_EQ(::ftruncate(file_fd, 0), 0);
      ASSERT_EQ(::lseek(file_fd, 0, SEEK_SET), 0);
      RunSpec spec = sh("printf O; printf E >&2");
      spec.out = c.out;
      spec.err = c.err;
      Result<RunOutput, SpawnError> r = Err<SpawnError>{SpawnError{0}};
      std::fflush(stdout);
      std::fflush(stderr);
      {
        Redirect o(1, our_out), e(2, our_err);
        r = run_as(spec, held);
      }
      ASSERT_TRUE(r) << name;
      EXPECT_EQ(r->out, c.captured_out) << name;
      EXPECT_EQ(r->err, c.captured_err) << name;
      EXPECT_EQ(slurp(our_out), c.our_out) << name;
      EXPECT_EQ(slurp(our_err), c.our_err) << name;
      EXPECT_EQ(slurp(file), c.file) << name;
    }
  }
  ::close(file_fd);
}

TEST_F(ProcessTest, OwnProcessGroup) {
  // A job leads its group whatever own_process_group says.
  for (const bool held : {false, true}) {
    for (const auto& [own, job] : {std::pair{false, false}, {true, false}, {false, true}}) {
      RunSpec spec;
      spec.argv = {"cat"};  // waits on its input, which is written only by wait()
      spec.in = StdinSpec::buffer("x");
      spec.own_process_group = own;
      spec.job_control = job;
      spec.held = held;
      Process p;
      ASSERT_TRUE(p.start(spec));
      // A held child is in its group before it is let go.
      EXPECT_EQ(::getpgid(p.pid()), own || job ? p.pid() : ::getpgrp()) << own << job << held;
      if (held) {
        ASSERT_TRUE(p.release());
      }
      auto r = p.wait();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->out, "x");
    }
  }
  // The whole group can be signalled as one: a grandchild holding the output pipe open goes
  // with it, so the wait ends.
  RunSpec spec = sh("sleep 1000 & wait");
  spec.own_process_group = true;
  Process p;
  ASSERT_TRUE(p.start(spec));
  ASSERT_EQ(::kill(-p.pid(), SIGTERM), 0);
  auto r = p.wait();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->status.exited);
  EXPECT_EQ(r->status.code, SIGTERM);
}

// The hook runs once the child has ended and before it is reaped: the child is a zombie then,
// holding on to its process id.
TEST_F(ProcessTest, BeforeReapSeesTheEndedChildUnreaped) {
  Process p;
  RunSpec spec = sh("exit 4");
  ASSERT_TRUE(p.start(spec));
  const pid_t pid = p.pid();
  char state = '?';
  p.before_reap([&] {
    if (const auto stat = read_proc_stat(pid)) state = stat->state;
  });
  auto r = p.wait();
  ASSERT_TRUE(r);
  EXPECT_EQ(state, 'Z');
  EXPECT_EQ(r->status.code, 4);
}

TEST_F(ProcessTest, AChildNotWaitedForIsReaped) {
  pid_t pid;
  {
    Process p;
    RunSpec spec = sh("printf ignored");
    ASSERT_TRUE(p.start(spec));
    pid = p.pid();
  }
  int st;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kelvo
