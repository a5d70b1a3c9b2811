#include "workflow/git.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/record_files.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

const std::string kPrId = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
const std::string kCreated = "2026-01-02T03:04:05.123456789Z";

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
  const std::string lf = patch_identity(cwd, kPatch);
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
  for (const auto& c : cases) EXPECT_EQ(patch_identity(cwd, c.patch), c.want) << c.name;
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
    EXPECT_EQ(patch_identity(fs::temp_directory_path(), patch), want);
  }
}

TEST(RunGit, FailureToStartIsGitNotFound) {
  {
    PathOverride no_git("/nonexistent-kelvo-path");
    auto r = run_git(fs::temp_directory_path(), {"--version"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CliErrorKind::Error);
    EXPECT_EQ(r.error().message, "git: not found");
  }
  REQUIRE_GIT();
  auto missing_dir = run_git("/nonexistent-kelvo-dir/x", {"--version"});
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error().message, "git: not found");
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

class MergeRecords : public test_support::StoreFixture {
 protected:
  void put_record(const std::string& name, const std::string& verdict, bool applied,
                  const std::string& body) {
    put("merges/" + name, "---\npr: " + kPrId + "\napplied: " + (applied ? "true" : "false") +
                              "\nverdict: " + verdict + "\nresolved: []\ncreated: " + kCreated +
                              "\n---\n" + body);
  }
  std::optional<std::string> landed(const std::string& identity) {
    auto r = find_landed_merge(root_, identity);
    if (!r) return std::nullopt;
    return r->pr;
  }
};

TEST_F(MergeRecords, LandedRecordNeedsPassAppliedAndTheExactLine) {
  struct Case {
    std::string name;
    std::string verdict;
    bool applied;
    std::string body;
    bool found;
  };
  const Case cases[] = {
      {"blanks around the line", "pass", true, "clean apply\n  patch: abc12345 \t\n", true},
      {"crlf body", "pass", true, "clean apply\r\npatch: abc12345\r\n", true},
      {"applied false", "pass", false, "patch: abc12345\n", false},
      {"verdict fail", "fail", true, "patch: abc12345\n", false},
      {"more text after the identity", "pass", true, "patch: abc12345 extra\n", false},
      {"another identity", "pass", true, "patch: abc123456\n", false},
      {"no patch line", "pass", true, "clean apply\n", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    put_record("2026-01-02T03-04-05.123456789Z.md", c.verdict, c.applied, c.body);
    EXPECT_EQ(landed("abc12345").has_value(), c.found) << c.name;
  }
}

TEST_F(MergeRecords, NamesThatAreNeverRead) {
  // Each of these holds a matching record but must be passed over; none may stop the scan
  // either, since a broken record beside them would.
  const std::string good = "patch: abc12345\n";
  put_record(".hidden.md", "pass", true, good);
  put_record("notes.txt", "pass", true, good);
  put_record(".md", "pass", true, good);
  put("merges/target/real.md", "x");
  fs::create_directories(root_ / "merges/dir.md");
  fs::create_symlink(dir_ / "outside.md", root_ / "merges/link.md");
  write_file(dir_ / "outside.md", "---\npr: " + kPrId +
                                      "\napplied: true\nverdict: pass\nresolved: []\ncreated: " +
                                      kCreated + "\n---\n" + good);
  EXPECT_EQ(landed("abc12345"), std::nullopt);
  put_record("z.md", "pass", true, good);
  EXPECT_EQ(landed("abc12345"), kPrId);
}

TEST_F(MergeRecords, AnUnreadableRecordEndsTheScan) {
  put_record("good.md", "pass", true, "patch: abc12345\n");
  put("merges/bad.md", "no front matter\n");
  // Listing order decides: the good record is found only when it comes first.
  bool good_first = false;
  for (const auto& e : fs::directory_iterator(root_ / "merges")) {
    const std::string name = e.path().filename().string();
    if (name == "good.md" || name == "bad.md") {
      good_first = name == "good.md";
      break;
    }
  }
  EXPECT_EQ(landed("abc12345").has_value(), good_first);
  fs::remove(root_ / "merges/bad.md");
  EXPECT_EQ(landed("abc12345"), kPrId);
  EXPECT_EQ(find_landed_merge(dir_ / "no-such-root", "abc12345"), std::nullopt);
}

TEST_F(MergeRecords, TheFirstDecidingRecordInListingOrderWinsAmongThousands) {
  // Enough records for the scan to read them on several threads: the answer must still be
  // that of a scan in listing order, whichever run of the listing a record falls in.
  constexpr int kRecords = 1200;
  const std::string other = "patch: 0000000000000000000000000000000000000000\n";
  for (int i = 0; i < kRecords; ++i)
    put_record("r" + std::to_string(i) + ".md", "pass", true, other);
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(root_ / "merges")) {
    order.push_back(e.path().filename().string());
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(kRecords));
  const std::string prA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  const std::string prB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  auto record_for = [&](const std::string& pr) {
    return "---\npr: " + pr + "\napplied: true\nverdict: pass\nresolved: []\ncreated: " + kCreated +
           "\n---\nclean apply\npatch: abc12345\n";
  };
  struct Case {
    std::string name;
    int match_a;  // listing places, -1 for none
    int match_b;
    int broken;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"one match late", kRecords - 1, -1, -1, prA},
      {"one match early", 3, -1, -1, prA},
      {"the earlier of two matches", 1000, 300, -1, prB},
      {"a broken record before the match", 1150, -1, 10, std::nullopt},
      {"a broken record after the match", 10, -1, 1150, prA},
      {"broken and matching in one run", 600, -1, 599, std::nullopt},
      {"matching just before the broken one", 599, -1, 600, prA},
      {"nothing matches", -1, -1, -1, std::nullopt},
      {"only a broken record", -1, -1, 800, std::nullopt},
  };
  const std::string plain = "---\npr: " + kPrId +
                            "\napplied: true\nverdict: pass\nresolved: []\ncreated: " + kCreated +
                            "\n---\n" + other;
  for (const auto& c : cases) {
    if (c.match_a >= 0) write_file(root_ / "merges" / order[c.match_a], record_for(prA));
    if (c.match_b >= 0) write_file(root_ / "merges" / order[c.match_b], record_for(prB));
    if (c.broken >= 0) write_file(root_ / "merges" / order[c.broken], "no front matter\n");
    auto found = find_landed_merge(root_, "abc12345");
    EXPECT_EQ(found ? std::optional<std::string>(found->pr) : std::nullopt, c.want) << c.name;
    for (int at : {c.match_a, c.match_b, c.broken}) {
      if (at >= 0) write_file(root_ / "merges" / order[at], plain);
    }
  }
}

TEST_F(MergeRecords, RecordPathSuffixes) {
  const std::string stamp = "2026-01-02T03-04-05.123456789Z";
  EXPECT_EQ(merge_record_stamp(kCreated), stamp);
  struct Case {
    std::vector<std::string> existing;
    std::string want;
  };
  const Case cases[] = {
      {{}, "merges/" + stamp + ".md"},
      {{stamp + ".md"}, "merges/" + stamp + "-1.md"},
      {{stamp + ".md", stamp + "-1.md"}, "merges/" + stamp + "-2.md"},
      // The suffix replaces the previous one; it is never appended to it.
      {{stamp + ".md", stamp + "-1.md", stamp + "-1-1.md"}, "merges/" + stamp + "-2.md"},
      {{stamp + "-1.md"}, "merges/" + stamp + ".md"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    for (const auto& name : c.existing) put("merges/" + name, "x");
    EXPECT_EQ(merge_record_path(root_, kCreated).string(), c.want);
  }
  // A directory or a live link takes the name; a dangling link counts as free for the look-up.
  fs::remove_all(root_);
  fs::create_directories(root_ / "merges" / (stamp + ".md"));
  EXPECT_EQ(merge_record_path(root_, kCreated).string(), "merges/" + stamp + "-1.md");
  fs::remove_all(root_);
  fs::create_directories(root_ / "merges");
  fs::create_symlink(dir_ / "missing", root_ / "merges" / (stamp + ".md"));
  EXPECT_EQ(merge_record_path(root_, kCreated).string(), "merges/" + stamp + ".md");
}

MergeRecord record(const std::string& pr) {
  MergeRecord r;
  r.pr = pr;
  r.applied = true;
  r.verdict = "pass";
  r.created = kCreated;
  return r;
}

TEST_F(MergeRecords, NewRecordNeverReplacesOne) {
  const std::string stamp = "2026-01-02T03-04-05.123456789Z";
  auto first = write_new_merge_record(root_, record(kPrId), "one\n");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->string(), "merges/" + stamp + ".md");
  // A dangling link at the next name is not written through.
  fs::create_symlink(dir_ / "elsewhere.md", root_ / "merges" / (stamp + "-1.md"));
  auto second = write_new_merge_record(root_, record(kPrId), "two\n");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->string(), "merges/" + stamp + "-2.md");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.md"));
  EXPECT_EQ(slurp(root_ / *first), "---\npr: " + kPrId +
                                       "\napplied: true\nverdict: pass\nresolved: []\ncreated: " +
                                       kCreated + "\n---\none\n");
  auto loaded = read_merge_record_file(root_, *second);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->body, "two\n");
}

TEST_F(MergeRecords, ConcurrentWritersOfOneStampKeepEveryRecord) {
  constexpr int kWriters = 16;
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  std::vector<std::string> paths(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      go.fetch_add(1);
      while (go.load() < kWriters) {
      }
      auto r = write_new_merge_record(root_, record(kPrId), "n" + std::to_string(i) + "\n");
      if (r) paths[i] = r->string();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> bodies;
  std::set<std::string> names(paths.begin(), paths.end());
  EXPECT_EQ(names.size(), static_cast<size_t>(kWriters));
  for (const auto& e : fs::directory_iterator(root_ / "merges")) {
    auto loaded = read_merge_record_file(root_, fs::path("merges") / e.path().filename());
    ASSERT_TRUE(loaded.ok()) << e.path();
    bodies.insert(loaded->body);
  }
  EXPECT_EQ(bodies.size(), static_cast<size_t>(kWriters));
}

}  // namespace
}  // namespace kelvo
