// release create failing once its record has landed (the build, the checksum rewrite, the
// output): the error says that the release was created, and the listing agrees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "sys/fd.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

// kelvo in `cwd` with `args`, made in a child that limits the files it writes to `bytes`
// (RLIMIT_FSIZE, the shell's `ulimit -f`) and ignores SIGXFSZ, so that a write past the limit
// fails with EFBIG rather than ending it. Its input is empty; its output goes to files of a
// directory of the test's own, each far below the limit.
RunResult run_with_file_limit(const fs::path& cwd, rlim_t bytes,
                              const std::vector<std::string>& args) {
  RunResult r;
  TempDir streams;
  const std::string out = (streams.path() / "out").string();
  const std::string err = (streams.path() / "err").string();
  std::vector<std::string> words = {kelvo_binary()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return r;
  limit.rlim_cur = bytes;
  const pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    const int in_fd = ::open("/dev/null", O_RDONLY);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
        ::dup2(err_fd, 2) < 0 || ::chdir(cwd.c_str()) != 0 ||
        ::setrlimit(RLIMIT_FSIZE, &limit) != 0 || ::signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = streams.read("out");
  r.err = streams.read("err");
  return r;
}

// kelvo in `cwd` with its standard output on a device where every write fails.
RunResult run_into_full_device(const fs::path& cwd, const std::vector<std::string>& args) {
  RunResult r;
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (!full) return r;
  RunSpec spec = kelvo_spec(cwd, args);
  spec.out = OutputSpec::to_fd(full.get());
  spec.err = OutputSpec::capture();
  auto ran = run_process(spec);
  if (!ran) return r;
  r.code = ran->status.exited ? ran->status.code : -1;
  r.err = std::move(ran->err);
  return r;
}

void build_script(const TempDir& dir, const std::string& body) {
  dir.write(".brelt/releases/build/build", "#!/bin/sh\n" + body);
  ::chmod((dir.path() / ".brelt/releases/build/build").c_str(), 0755);
}

TEST(ReleaseAfterWrite, AFailureAfterTheRecordSaysTheReleaseWasCreated) {
  // 50,000 bytes of notes: the record with them fits under a limit of 50 KiB, but not once
  // the checksums of 30 artifacts are added to it.
  std::string notes;
  while (notes.size() < 50000) notes += "A line of the release notes, long as notes go.\n";
  notes.resize(49999);
  notes += '\n';
  const std::string thirty = "for i in $(seq 10 39); do echo $i > \"$OUT/a$i\"; done\n";
  const std::vector<std::string> create = {"release", "create", "v1", "--notes", "notes.md"};
  struct Case {
    std::string what;
    std::string script;
    std::function<RunResult(const fs::path&)> run;
    std::string err;
    // Whether the record was rewritten with its checksums before the failure.
    bool hashed;
  };
  const std::vector<Case> cases = {
      {"file size limit", thirty,
       [&](const fs::path& cwd) { return run_with_file_limit(cwd, 50 * 1024, create); },
       "error: v1.md: io error; release v1 was created\n", false},
      {"failing script", thirty + "exit 3\n",
       [&](const fs::path& cwd) { return run_kelvo(cwd, create); },
       "error: release v1: build failed; release v1 was created\n", false},
      {"lost output", thirty,
       [&](const fs::path& cwd) { return run_into_full_device(cwd, create); },
       "error: stdout: io error; release v1 was created\n", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("notes.md", notes);
    build_script(dir, c.script);
    expect_run(c.run(dir.path()), 1, "", c.err, c.what);
    // The record is there, as the error says, and lists.
    const std::string file = dir.read(".brelt/releases/v1.md");
    const std::string created = line_value(file, "created");
    ASSERT_FALSE(created.empty()) << c.what;
    const std::string body = file.substr(file.find("\n---\n") + 5);
    EXPECT_EQ(body.substr(0, notes.size()), notes) << c.what;
    EXPECT_EQ(body.size() > notes.size(), c.hashed) << c.what;
    expect_run(run_kelvo(dir.path(), {"release", "list"}), 0,
               "v1  " + created + (c.hashed ? "  built\n" : "  none\n"), "", c.what + " list");
  }

  // A record that cannot be written at all: nothing was created, and nothing is said to be.
  TempDir dir;
  dir.write("notes.md", notes);
  build_script(dir, thirty);
  expect_run(run_with_file_limit(dir.path(), 40 * 1024, create), 1, "", "error: v1.md: io error\n",
             "record over the limit");
  EXPECT_FALSE(dir.exists(".brelt/releases/v1.md"));
  expect_run(run_kelvo(dir.path(), {"release", "list"}), 0, "", "", "nothing listed");
}

}  // namespace
}  // namespace kelvo::e2e
