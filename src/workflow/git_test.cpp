#include "workflow/git.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "core/text.h"

namespace kelvo {
namespace {

// Whether a real git answers; a test that needs one skips without it, except under CI.
bool have_git() {
  auto r = run_git(fs::current_path(), {"--version"});
  return r && r->success();
}

#define REQUIRE_GIT()                                                  \
  do {                                                                 \
    if (!have_git()) {                                                 \
      if (std::getenv("CI") != nullptr) GTEST_FAIL() << "git missing"; \
      GTEST_SKIP() << "git missing";                                   \
    }                                                                  \
  } while (0)

// Sets PATH for the life of the object, so that git cannot be found.
class PathOverride {
 public:
  explicit PathOverride(const char* value) {
    const char* old = std::getenv("PATH");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    ::setenv("PATH", value, 1);
  }
  ~PathOverride() {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(GitFailure, FirstLineOfStderrClippedToOneLine) {
  struct Case {
    std::string label;
    std::string err;
    std::string want;
  };
  const std::string long_line(200, 'x');
  const Case cases[] = {
      {"git worktree", "fatal: invalid reference: nope\nmore\n",
       "git worktree: fatal: invalid reference: nope"},
      {"git worktree", "", "git worktree: failed"},
      {"git worktree", "\n", "git worktree:"},
      {"git apply", "  spaced out  \r\nsecond", "git apply: spaced out"},
      {"git apply", "no line feed", "git apply: no line feed"},
      {"git format-patch", "bad \xff byte\n", "git format-patch: bad \xEF\xBF\xBD byte"},
      {"git worktree", long_line, ("git worktree: " + long_line).substr(0, 160)},
  };
  for (const auto& c : cases) {
    CliError e = git_failure(c.label, c.err);
    EXPECT_EQ(e.kind, CliErrorKind::Error) << c.err;
    EXPECT_EQ(e.message, c.want) << c.err;
  }
}

// git may say how far it got before it says why it stopped; a git that could not finish for
// lack of memory is named so, whatever words it or the loader used.
TEST(GitFailure, QuotesGitsErrorLineOrNamesOutOfMemory) {
  struct Case {
    std::string name;
    std::string err;
    std::string want;
  };
  const std::string progress = "Preparing worktree (detached HEAD 1a2b3c4)\n";
  const Case cases[] = {
      {"progress, then fatal", progress + "fatal: could not create directory 'x'\n",
       "git worktree: fatal: could not create directory 'x'"},
      {"only progress", progress, "git worktree: Preparing worktree (detached HEAD 1a2b3c4)"},
      {"progress, error, fatal: the first of them",
       progress + "error: unable to create file f.txt: No space left on device\nfatal: no\n",
       "git worktree: error: unable to create file f.txt: No space left on device"},
      {"hints before the error", "hint: one\r\nhint: two\r\nerror: three\r\n",
       "git worktree: error: three"},
      {"warnings only", "warning: a\nwarning: b\n", "git worktree: warning: a"},
      {"an error word inside a line is no error line", "  error: indented\nplain\n",
       "git worktree: error: indented"},
      {"empty", "", "git worktree: failed"},
      {"out of memory in malloc",
       "fatal: Out of memory, malloc failed (tried to allocate 73728 bytes)\n",
       "git worktree: out of memory"},
      {"out of memory after progress", progress + "fatal: Out of memory, calloc failed\n",
       "git worktree: out of memory"},
      {"a failed mmap",
       "fatal: mmap failed, check sys.vm.max_map_count and/or RLIMIT_DATA: Cannot allocate "
       "memory\n",
       "git worktree: out of memory"},
      {"the loader could not map git",
       "git: error while loading shared libraries: libc.so.6: failed to map segment from shared "
       "object\n",
       "git worktree: out of memory"},
      {"the loader could not map a library's pages",
       "git: error while loading shared libraries: libz.so.1: cannot map zero-fill pages\n",
       "git worktree: out of memory"},
      {"the loader could not make the first thread",
       "cannot allocate TLS data structures for initial thread\n", "git worktree: out of memory"},
      {"the loader could not open a library: not memory",
       "git: error while loading shared libraries: libc.so.6: cannot open shared object file: "
       "Error 24\n",
       "git worktree: git: error while loading shared libraries: libc.so.6: cannot open shared "
       "object file: Error 24"},
      {"a path that names memory is no shortage of it", "fatal: invalid reference: Out-of-memory\n",
       "git worktree: fatal: invalid reference: Out-of-memory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(git_failure("git worktree", c.err).message, clip_line(c.want)) << c.name;
    EXPECT_EQ(git_out_of_memory(c.err), c.want == "git worktree: out of memory") << c.name;
  }
}

// `rev-parse --verify --quiet` says a ref is missing by exiting 1 and saying nothing.
TEST(RefResolved, MissingOnlyWhenGitSaysSo) {
  struct Case {
    std::string name;
    GitOutput out;
    std::optional<bool> want;  // nothing: git's failure
    std::string err;
  };
  const Case cases[] = {
      {"resolved", {true, 0, "abc\n", ""}, true, ""},
      {"missing", {true, 1, "", ""}, false, ""},
      {"not a repository",
       {true, 128, "", "fatal: not a git repository\n"},
       std::nullopt,
       "git rev-parse: fatal: not a git repository"},
      {"out of memory",
       {true, 128, "", "fatal: Out of memory, realloc failed\n"},
       std::nullopt,
       "git rev-parse: out of memory"},
      {"exit 1 with words", {true, 1, "", "error: x\n"}, std::nullopt, "git rev-parse: error: x"},
      {"killed", {false, 9, "", ""}, std::nullopt, "git rev-parse: failed"},
  };
  for (const Case& c : cases) {
    auto r = ref_resolved(c.out);
    ASSERT_EQ(r.ok(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      EXPECT_EQ(r.error().message, c.err) << c.name;
    }
  }
}

TEST(NormalizeLineEnds, CrLfAndLoneCrBecomeLf) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb\r", "a\nb\n"},
      {"a\r\r\nb", "a\n\nb"},
      {"plain\n", "plain\n"},
      {"", ""},
      {"\r", "\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_line_ends(in), want) << in;
}

const std::string kPatch =
    "diff --git a/f.txt b/f.txt\n"
    "--- a/f.txt\n"
    "+++ b/f.txt\n"
    "@@ -1 +1 @@\n"
    "-old\n"
    "+new\n";

std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(PatchIdentity, FromGitAndItsFallBacks) {
  REQUIRE_GIT();
  const fs::path cwd = fs::temp_directory_path();
  auto lf_id = patch_identity(cwd, kPatch);
  ASSERT_TRUE(lf_id.ok()) << lf_id.error().message;
  const std::string lf = *lf_id;
  EXPECT_EQ(lf.size(), 40u) << lf;
  EXPECT_EQ(lf.find_first_not_of("0123456789abcdef"), std::string::npos) << lf;
  struct Case {
    std::string name;
    std::string patch;
    std::string want;
  };
  std::string lone_cr = kPatch;
  for (char& c : lone_cr) {
    if (c == '\n') c = '\r';
  }
  const Case cases[] = {
      {"crlf equals lf", crlf(kPatch), lf},
      {"lone cr counts as lf", lone_cr, lf},
      // Not a patch: patch-id prints nothing, so the blob id of the text stands in.
      {"hash-object fall-back", "hello\n", "ce013625030ba8dba906f756967f9e9ca394464a"},
      {"hash-object of crlf text", "hello\r\n", "ce013625030ba8dba906f756967f9e9ca394464a"},
  };
  for (const auto& c : cases) {
    auto id = patch_identity(cwd, c.patch);
    ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().message;
    EXPECT_EQ(*id, c.want) << c.name;
  }
}

TEST(PatchIdentity, WithoutGitTheNormalisedLength) {
  PathOverride no_git("/nonexistent-kelvo-path");
  const std::pair<std::string, std::string> cases[] = {
      {kPatch, "len" + std::to_string(kPatch.size())},
      {crlf(kPatch), "len" + std::to_string(kPatch.size())},
      {"", "len0"},
      {"a\r\r\n", "len3"},
  };
  for (const auto& [patch, want] : cases) {
    auto id = patch_identity(fs::temp_directory_path(), patch);
    ASSERT_TRUE(id.ok()) << id.error().message;
    EXPECT_EQ(*id, want);
  }
}

// A git on PATH that answers each command as a case says: `patch-id` and `hash-object` each
// print `out` on standard output and `err` on standard error and exit with `code`, or end by
// the signal `signal` when it is not 0.
struct FakeGitRun {
  std::string out;
  std::string err;
  int code = 0;
  int signal = 0;
};

std::string fake_git_branch(const std::string& command, const FakeGitRun& run) {
  std::string body = "  " + command + ")\n";
  body += "    cat >/dev/null\n";
  body += "    printf '%s' '" + run.out + "'\n";
  body += "    printf '%s' '" + run.err + "' >&2\n";
  if (run.signal != 0) body += "    kill -" + std::to_string(run.signal) + " $$\n";
  body += "    exit " + std::to_string(run.code) + " ;;\n";
  return body;
}

// Only a git that is not there or that refused the patch lets the identity fall back: any
// other failure is the caller's error, since another identity for the same change would miss
// the record of its landing.
TEST(PatchIdentity, FallsBackOnlyForAMissingGitOrARefusal) {
  char dir_template[] = "/tmp/kelvo-fake-git-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path bin = dir_template;
  const std::string oom = "fatal: Out of memory, malloc failed (tried to allocate 42 bytes)\n";
  const std::string blob = "ce013625030ba8dba906f756967f9e9ca394464a";
  struct Case {
    std::string name;
    FakeGitRun patch_id;
    FakeGitRun hash_object;
    std::optional<std::string> want;  // the identity, or none for an error
    std::string err;
  };
  const Case cases[] = {
      {"patch-id answers",
       {"0123456789abcdef commit\n", "", 0, 0},
       {blob + "\n", "", 0, 0},
       "0123456789abcdef",
       ""},
      {"patch-id refuses: its word is too short",
       {"abc\n", "", 0, 0},
       {blob + "\n", "", 0, 0},
       blob,
       ""},
      {"patch-id refuses: it fails",
       {"", "error: bad input\n", 1, 0},
       {blob + "\n", "", 0, 0},
       blob,
       ""},
      {"both refuse", {"", "", 1, 0}, {"", "fatal: nope\n", 128, 0}, "len6", ""},
      {"patch-id out of memory",
       {"", oom, 128, 0},
       {blob + "\n", "", 0, 0},
       std::nullopt,
       "git patch-id: out of memory"},
      {"hash-object out of memory",
       {"", "", 1, 0},
       {"", oom, 128, 0},
       std::nullopt,
       "git hash-object: out of memory"},
      {"patch-id ended by a signal",
       {"", "", 0, 9},
       {blob + "\n", "", 0, 0},
       std::nullopt,
       "git patch-id: failed"},
  };
  for (const Case& c : cases) {
    const fs::path git = bin / "git";
    {
      std::FILE* f = std::fopen(git.c_str(), "w");
      ASSERT_NE(f, nullptr);
      const std::string script = "#!/bin/sh\ncase \"$1\" in\n" +
                                 fake_git_branch("patch-id", c.patch_id) +
                                 fake_git_branch("hash-object", c.hash_object) + "esac\nexit 2\n";
      std::fputs(script.c_str(), f);
      std::fclose(f);
    }
    ASSERT_EQ(::chmod(git.c_str(), 0755), 0);
    PathOverride fake((bin.string() + ":/usr/bin:/bin").c_str());
    auto id = patch_identity(fs::temp_directory_path(), "hello\n");
    if (c.want) {
      ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().message;
      EXPECT_EQ(*id, *c.want) << c.name;
    } else {
      ASSERT_FALSE(id.ok()) << c.name << ": " << *id;
      EXPECT_EQ(id.error().message, c.err) << c.name;
    }
  }
  fs::remove_all(bin);
}

// What `call` gives while this process may hold no descriptor beyond its three standard
// streams; the limit is back as it was once it returns.
template <class Call>
auto with_three_open_files(const Call& call) {
  struct rlimit saved;
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 3;
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto result = call();
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  return result;
}

// A git that is there but cannot be started is no missing git: the identity is not made up.
TEST(PatchIdentity, AGitThatCannotStartIsAnError) {
  REQUIRE_GIT();
  auto id = with_three_open_files([] { return patch_identity(fs::temp_directory_path(), kPatch); });
  ASSERT_FALSE(id.ok()) << *id;
  EXPECT_EQ(id.error().message, "git: too many open files");
}

TEST(RunGit, FailureToStartIsGitNotFound) {
  {
    PathOverride no_git("/nonexistent-kelvo-path");
    auto r = run_git(fs::temp_directory_path(), {"--version"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CliErrorKind::Error);
    EXPECT_EQ(r.error().message, "git: not found");
    EXPECT_TRUE(git_missing(r.error()));
  }
  REQUIRE_GIT();
  auto missing_dir = run_git("/nonexistent-kelvo-dir/x", {"--version"});
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().message, "git: not found");
}

// A git that could not be started for want of descriptors is not a missing one.
TEST(RunGit, OutOfOpenFilesIsNamed) {
  REQUIRE_GIT();
  auto r = with_three_open_files([] { return run_git(fs::temp_directory_path(), {"--version"}); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "git: too many open files");
  EXPECT_FALSE(git_missing(r.error()));
}

TEST(RunGit, ExitStatusAndOutputGoBackToTheCaller) {
  REQUIRE_GIT();
  auto ok = run_git_with_input(fs::temp_directory_path(), {"hash-object", "--stdin"}, "hello\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->success());
  EXPECT_EQ(ok->out, "ce013625030ba8dba906f756967f9e9ca394464a\n");
  auto bad = run_git(fs::temp_directory_path(), {"no-such-subcommand-xyz"});
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad->success());
  EXPECT_TRUE(bad->exited);
  EXPECT_NE(bad->code, 0);
  EXPECT_EQ(git_failure("git x", bad->err).message.substr(0, 7), "git x: ");
}

TEST(ParseApplyConflicts, NamesFromGitApplyErrors) {
  struct Case {
    std::string name;
    std::string err;
    std::vector<std::string> want;
  };
  std::string nine;
  for (int i = 1; i <= 9; ++i) {
    nine += "error: patch failed: f" + std::to_string(i) + ".c:1\n";
    nine += "error: f" + std::to_string(i) + ".c: patch does not apply\n";
  }
  const Case cases[] = {
      {"the example",
       "error: patch failed: src/a.c:12\nerror: src/a.c: patch does not apply\n"
       "error: b.txt: already exists in working directory\nerror: c.md: does not match index\n",
       {"src/a.c", "b.txt", "c.md"}},
      {"more than eight: the first eight",
       nine,
       {"f1.c", "f2.c", "f3.c", "f4.c", "f5.c", "f6.c", "f7.c", "f8.c"}},
      {"duplicate across kinds listed once",
       "error: patch failed: x.c:3\nerror: x.c: does not match index\nerror: x.c: already exists "
       "in working directory\n",
       {"x.c"}},
      {"crlf lines and blanks", "error:   patch failed: y.c:1  \r\n\r\n", {"y.c"}},
      {"error word not at the start", "  error: patch failed: z.c:1\n", {}},
      {"patch failed without colon", "patch failed: whole rest\n", {"whole rest"}},
      {"already exists checked before index",
       "p: does not match index: already exists\n",
       {"p: does not match index"}},
      {"empty candidate skipped", "error: patch failed: :4\nerror: : already exists\n", {}},
      {"nothing recognisable", "fatal: corrupt patch at line 3\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_apply_conflicts(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace kelvo
