// The cause a workflow command names when a child it needs could not do its work: "not found"
// only for what is really missing; otherwise out of memory, too many open files, or git's own
// error line. Shown under real limits on the address space and on open files, and with a git
// on PATH that fails as git does when it runs out of memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "merge_fixture.h"
#include "release_fixture.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

// What git prints when it cannot go on for lack of memory, as seen under `ulimit -v`: its own
// death in an allocation, a failed mmap, and the loader's when git cannot even be loaded.
const std::string kMalloc = "fatal: Out of memory, malloc failed (tried to allocate 73728 bytes)\n";
const std::string kCalloc = "fatal: Out of memory, calloc failed\n";
const std::string kMmap =
    "fatal: mmap failed, check sys.vm.max_map_count and/or RLIMIT_DATA: Cannot allocate memory\n";
const std::string kLoader =
    "git: error while loading shared libraries: libc.so.6: failed to map segment from shared "
    "object\n";
// What `git worktree add` prints before it does the work.
const std::string kProgress = "Preparing worktree (detached HEAD 1a2b3c4)\n";

// Puts a git at <dir>/bin that fails with `err` and exit code `code` when one of its arguments
// is `word`, and runs the real git otherwise; PATH for kelvo with it first.
std::string plant_git(const TempDir& dir, const std::string& word, const std::string& err,
                      int code) {
  const fs::path bin = dir.path() / "bin";
  dir.write("bin/git", "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = '" + word +
                           "' ]; then\n    printf '%s' '" + err + "' >&2\n    exit " +
                           std::to_string(code) + "\n  fi\ndone\nexec " + real_git(bin.string()) +
                           " \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  const char* path = std::getenv("PATH");
  return bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// kelvo in a fresh copy of `from` with TMPDIR inside the copy, under `limit` (a shell's ulimit
// option and its value); whether the copy's TMPDIR was left empty.
struct LimitedRun {
  RunResult result;
  bool tmp_empty = false;
};
LimitedRun run_in_copy(const fs::path& from, const std::string& limit,
                       const std::vector<std::string>& args) {
  TempDir copy;
  const fs::path repo = copy.path() / "repo";
  fs::copy(from, repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(repo / "tmp");
  fs::create_directories(copy.path() / "tmp");
  RunSpec spec;
  spec.argv = {"sh", "-c", "ulimit " + limit + " && exec \"$0\" \"$@\"", kelvo_binary()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = repo.string();
  spec.env = {{"TMPDIR", (copy.path() / "tmp").string()}};
  spec.in = StdinSpec::null();
  spec.out = OutputSpec::capture();
  spec.err = OutputSpec::capture();
  LimitedRun run;
  auto ran = run_process(spec);
  if (!ran) {
    ADD_FAILURE() << "cannot start " << args_label(args);
    return run;
  }
  run.result.code = ran->status.exited ? ran->status.code : 128 + ran->status.code;
  run.result.out = std::move(ran->out);
  run.result.err = std::move(ran->err);
  run.tmp_empty = fs::is_empty(copy.path() / "tmp");
  return run;
}

// One error line, exit code 1.
bool one_error_line(const RunResult& r) {
  return r.code == 1 && r.err.starts_with("error: ") && r.err.find('\n') == r.err.size() - 1;
}

class ChildCause : public MergeGate {
 protected:
  // main and the branch feat, with an open pull request of feat made by `pr create`,
  // committed so that the full gate's guard finds it at the base; the branch feat2 has none.
  void make_gate_repo() {
    make_repo();
    branch_with("feat2", "g.txt", "new\n");
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "t"});
    const RunResult created = kelvo({"pr", "create", "--base", "main", "--head", "feat"});
    ASSERT_EQ(created.code, 0) << created.err;
    pr = created.out.substr(0, created.out.find('\n'));
    commit_all("pr");
  }

  // Nothing written, nothing left: no merge record, the pull request open and alone, no
  // scratch.
  void expect_unchanged(const std::string& what) const {
    EXPECT_EQ(records(), std::vector<std::string>{}) << what;
    EXPECT_EQ(pr_dirs(), std::vector<std::string>{pr}) << what;
    EXPECT_EQ(line_value(dir.read(".brelt/prs/" + pr + "/pr.md"), "state"), "open") << what;
    expect_no_scratch();
  }

  // The commands whose git runs this file is about, with what each answers with no limit.
  struct Gated {
    std::vector<std::string> args;
    std::regex answer;
  };
  std::vector<Gated> gated() const {
    return {
        {{"merge", "feat"}, std::regex("merged " + pr + "\n")},
        {{"pr", "create", "--base", "main", "--head", "feat"},
         std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n")},
        {{"pr", "merge", "1"}, std::regex("merged " + pr + "\n")},
    };
  }

  std::string pr;
};

// A git that ran out of memory is named so, whatever it printed and wherever the command ran
// it; a git that failed otherwise is quoted by its error line, not by what it printed first.
// Nothing is written: a check git could not finish is no conflict.
TEST_F(ChildCause, AGitThatFailsIsNamedByItsCause) {
  make_gate_repo();
  struct Case {
    std::vector<std::string> args;
    std::string word;  // the argument the planted git fails at
    std::string err;
    int code;
    std::string want;
  };
  const std::string kNoSpace =
      "error: unable to create file f.txt: No space left on device\nfatal: could not reset\n";
  const Case cases[] = {
      {{"merge", "feat"}, "feat^{commit}", kMalloc, 128, "git rev-parse: out of memory"},
      {{"merge", "feat"}, "main^{commit}", kCalloc, 128, "git rev-parse: out of memory"},
      {{"merge", "feat"}, "format-patch", kLoader, 127, "git format-patch: out of memory"},
      {{"merge", "feat"}, "worktree", kProgress + kMalloc, 128, "git worktree: out of memory"},
      {{"merge", "feat"}, "--check", kMmap, 128, "git apply: out of memory"},
      {{"merge", "feat2"}, ".brelt/prs", kCalloc, 128, "git ls-tree: out of memory"},
      {{"merge", "feat"}, "user.email", kMalloc, 128, "git config: out of memory"},
      {{"merge", "feat"},
       "worktree",
       kProgress + kNoSpace,
       128,
       "git worktree: error: unable to create file f.txt: No space left on device"},
      {{"pr", "create", "--base", "main", "--head", "feat"},
       "format-patch",
       kMalloc,
       128,
       "git format-patch: out of memory"},
      {{"pr", "merge", "1"}, "worktree", kProgress + kCalloc, 128, "git worktree: out of memory"},
      {{"pr", "merge", "1"}, "--check", kLoader, 127, "git apply: out of memory"},
      {{"pr", "merge", "1"},
       "worktree",
       kProgress + kNoSpace,
       128,
       "git worktree: error: unable to create file f.txt: No space left on device"},
  };
  for (const Case& c : cases) {
    const std::string what = args_label(c.args) + " failing at " + c.word;
    RunOptions opts;
    opts.path_env = plant_git(dir, c.word, c.err, c.code);
    const RunResult r =
        c.args[0] == "merge"
            ? merge(std::vector<std::string>(c.args.begin() + 1, c.args.end()), opts)
            : kelvo(c.args, opts);
    expect_run(r, 1, "", "error: " + c.want + "\n", what);
    expect_unchanged(what);
  }
  // A branch git says is not there is still not found, with the same git.
  RunOptions opts;
  opts.path_env = plant_git(dir, "worktree", kMalloc, 128);
  expect_run(merge({"nope"}, opts), 1, "", "error: branch nope: not found\n", "a missing branch");
}

// Out of open files, every command that runs git says so, or answers as with no limit; none
// says that git is not found. The limits start at the least the program starts with, which
// depends on what descriptors the test runner hands down.
TEST_F(ChildCause, TooManyOpenFilesIsNamed) {
  make_gate_repo();
  int floor = 3;
  while (floor < 64 &&
         run_in_copy(dir.path(), "-n " + std::to_string(floor), {"-V"}).result.code != 0) {
    ++floor;
  }
  ASSERT_LT(floor, 64) << "kelvo -V does not start with 64 open files";
  for (const Gated& g : gated()) {
    bool named = false;
    for (int n = floor; n <= floor + 8; ++n) {
      const std::string what = args_label(g.args) + " under ulimit -n " + std::to_string(n);
      const LimitedRun run = run_in_copy(dir.path(), "-n " + std::to_string(n), g.args);
      const RunResult& r = run.result;
      EXPECT_TRUE(run.tmp_empty) << what;
      if (r.code == 0) {
        EXPECT_TRUE(std::regex_match(r.out, g.answer)) << what << ": " << r.out;
        EXPECT_EQ(r.err, "") << what;
        continue;
      }
      EXPECT_TRUE(one_error_line(r)) << what << ": exit " << r.code << ", " << r.err;
      EXPECT_EQ(r.err.find("not found"), std::string::npos) << what << ": " << r.err;
      named = named || r.err == "error: git: too many open files\n";
    }
    EXPECT_TRUE(named) << args_label(g.args) << " never ran out of open files at git";
  }
}

// Under a limit on its address space from the least the program starts with up to where it
// has enough (three answers in a row as with no limit), every command that runs git answers
// as with no limit or with one line naming "out of memory": never a branch or a git not found,
// nor git's own words for it.
TEST_F(ChildCause, OutOfMemoryIsNamed) {
  if (kSanitized) {
    GTEST_SKIP() << "the address sanitizer's reservations leave no room for a limit";
  }
  make_gate_repo();
  size_t floor = 4096;
  while (floor < 64 * 1024 && run_limited(dir.path(), floor, {"-V"}).code != 0) floor += 64;
  ASSERT_LT(floor, 64u * 1024) << "kelvo -V does not start with 64 MiB";
  for (const Gated& g : gated()) {
    int answered = 0;
    for (size_t kib = floor; answered < 3 && kib <= floor + 16 * 1024; kib += 192) {
      const std::string what = args_label(g.args) + " under ulimit -v " + std::to_string(kib);
      const LimitedRun run = run_in_copy(dir.path(), "-v " + std::to_string(kib), g.args);
      const RunResult& r = run.result;
      EXPECT_TRUE(run.tmp_empty) << what;
      if (r.code == 0) {
        ++answered;
        EXPECT_TRUE(std::regex_match(r.out, g.answer)) << what << ": " << r.out;
        EXPECT_EQ(r.err, "") << what;
        continue;
      }
      answered = 0;
      EXPECT_TRUE(one_error_line(r) && r.err.find("out of memory") != std::string::npos)
          << what << ": exit " << r.code << ", " << r.err;
    }
    EXPECT_EQ(answered, 3) << args_label(g.args) << " never had enough";
  }
}

// The release commands ask git which revision to build or pin: a git that could not answer
// fails the command, where taking its silence for a "no" built, recorded or pinned another
// revision than the one git knows.
TEST(ChildCauseRelease, AGitThatRanOutOfMemoryIsNoAnswer) {
  struct Case {
    std::string word;
    std::string err;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"HEAD",
       kMalloc,
       {"release", "create", "v1", "--notes", "notes.md"},
       "git rev-parse: out of memory"},
      // The build's git fails after the record landed, which the error then names.
      {"--verify",
       kLoader,
       {"release", "create", "v1", "--notes", "notes.md"},
       "git rev-parse: out of memory; release v1 was created"},
      {"worktree",
       kProgress + kCalloc,
       {"release", "create", "v1", "--notes", "notes.md"},
       "git worktree: out of memory; release v1 was created"},
      {"--verify", kMalloc, {"release", "install", "v1"}, "git rev-parse: out of memory"},
  };
  for (const Case& c : cases) {
    const std::string what = args_label(c.args) + " failing at " + c.word;
    ScriptProject p;
    p.script("b.sh", "#!/bin/sh\ncat version.txt > \"$OUT/app.txt\"\n");
    p.write("version.txt", "1\n");
    p.write("notes.md", "notes\n");
    p.commit("v1");
    sh_in(p.path(), "git tag v1");
    p.write("version.txt", "2\n");
    p.commit("later");
    p.release("v1", "version: v1\ncreated: 2024-01-01T00:00:00Z\n");
    const RunResult r = p.kelvo(c.args, "", {}, plant_git(p.dir(), c.word, c.err, 128));
    expect_run(r, 1, "", "error: " + c.want + "\n", what);
    EXPECT_FALSE(p.dir().exists(".brelt/releases/out/v1")) << what;
    EXPECT_FALSE(p.dir().exists("install.log")) << what;
    p.expect_no_scratch(what);
  }
}

// A child that is there but could not be started is named by why, never as missing: here jq,
// unzip and sha256sum are files without a mode to run them.
TEST(ChildCauseOthers, AChildThatCannotStartIsNamedByWhy) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::create_symlink(real_git(), dir.path() / "bin/git");
  for (const char* program : {"jq", "unzip", "sha256sum"}) {
    dir.write(std::string("bin/") + program, "#!/bin/sh\n");
    ::chmod((dir.path() / "bin" / program).c_str(), 0644);
  }
  RunOptions opts;
  opts.path_env = (dir.path() / "bin").string();
  ASSERT_EQ(run_kelvo(dir.path(), {"init"}, opts).code, 0);
  const std::string no_jq = "jq: permission denied; showing raw json\n";

  const RunResult created =
      run_kelvo(dir.path(), {"issue", "create", "--title", "t", "--jq", "."}, opts);
  EXPECT_EQ(created.code, 0);
  EXPECT_TRUE(created.out.starts_with("{\"number\":1,\"title\":\"t\",")) << created.out;
  EXPECT_EQ(created.err, no_jq);
  ASSERT_EQ(run_kelvo(dir.path(), {"issue", "create", "--title", "u"}, opts).code, 0);
  const RunResult listed =
      run_kelvo(dir.path(), {"issue", "list", "--json", "--jq", ".title"}, opts);
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(lines_of(listed.out).size(), 2u) << listed.out;
  EXPECT_EQ(listed.err, no_jq + no_jq);

  dir.write("x.zip", "PK\x05\x06");
  expect_run(run_kelvo(dir.path(), {"merge", "x.zip"}, opts), 1, "",
             "error: unzip: permission denied\n", "merge of a zip");

  dir.write(".brelt/releases/build/b.sh", "#!/bin/sh\necho 1 > \"$OUT/app.txt\"\n");
  ::chmod((dir.path() / ".brelt/releases/build/b.sh").c_str(), 0755);
  dir.write("notes.md", "notes\n");
  expect_run(run_kelvo(dir.path(), {"release", "create", "v1", "--notes", "notes.md"}, opts), 1, "",
             "error: sha256sum: permission denied; release v1 was created\n", "release create");
  EXPECT_FALSE(dir.exists(".brelt/releases/out/v1"));
}

}  // namespace
}  // namespace kelvo::e2e
