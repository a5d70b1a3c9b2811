// The pr verbs against a real git repository made in the test's directory: exact output,
// exact files, usage errors with their hints, references, and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "pr_fixture.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

using PrCommands = PrFixture;

TEST_F(PrCommands, RoutingUsageAndHints) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string no_verb =
      "usage: pr <create|diff|review|comment|merge|close|list> (try: kelvo pr -h)\n";
  const Case cases[] = {
      {{"pr"}, no_verb},
      {{"pr", "--json"}, no_verb},
      {{"pr", "--title", "create"}, no_verb},
      {{"pr", "frob"}, "usage: unknown verb: frob (try: kelvo pr -h)\n"},
      {{"pr", "create", "--bogus"}, "usage: unknown flag: --bogus (try: kelvo pr create --help)\n"},
      {{"pr", "--bogus", "create"}, "usage: unknown flag: --bogus (try: kelvo pr create --help)\n"},
      {{"pr", "--bogus", "frob"}, "usage: unknown flag: --bogus (try: kelvo pr -h)\n"},
      {{"pr", "--title", "x", "create", "--bogus"},
       "usage: unknown flag: --bogus (try: kelvo pr -h)\n"},
      {{"pr", "list", "--json=x"}, "usage: --json: no value (try: kelvo pr list --help)\n"},
      {{"pr", "create", "--base", "main"},
       "usage: kelvo pr create --base B --head H (try: kelvo pr create --help)\n"},
      {{"pr", "create", "--head", "feat", "--base="},
       "usage: --base: needs value (try: kelvo pr create --help)\n"},
      {{"pr", "diff"}, "usage: pr diff <id|number> (try: kelvo pr diff --help)\n"},
      {{"pr", "review"},
       "usage: pr review <id|number> --body <text> (try: kelvo pr review --help)\n"},
      {{"pr", "comment"},
       "usage: pr comment <id|number> --body <text> (try: kelvo pr comment --help)\n"},
      {{"pr", "merge"}, "usage: pr merge <id|number> (try: kelvo pr merge --help)\n"},
      {{"pr", "close"}, "usage: pr close <id|number> (try: kelvo pr close --help)\n"},
      {{"pr", "close", " \n "}, "usage: pr <id|number> (try: kelvo pr close --help)\n"},
      {{"pr", "list", "--state", "Open"},
       "usage: pr list --state <open|closed|merged|draft|all> (try: kelvo pr list --help)\n"},
      {{"pr", "list", "--state", "\xff"}, "usage: argument is not valid utf-8\n"},
  };
  for (const auto& c : cases) {
    auto r = kelvo(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  EXPECT_FALSE(dir.exists(".brelt"));
}

TEST_F(PrCommands, VerbHelpTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"create",
       "kelvo pr create: open\nusage: kelvo pr create --base B --head H [--issue UUID] [--title "
       "T]\ncontract: kelvo --skill\n"},
      {"diff", "kelvo pr diff: patch\nusage: kelvo pr diff <id|number>\ncontract: kelvo --skill\n"},
      {"review",
       "kelvo pr review: judge\nusage: kelvo pr review <id|number> --body T [--state "
       "S]\ncontract: kelvo --skill\n"},
      {"comment",
       "kelvo pr comment: note\nusage: kelvo pr comment <id|number> --body T\ncontract: kelvo "
       "--skill\n"},
      {"merge",
       "kelvo pr merge: land\nusage: kelvo pr merge <id|number>\ncontract: kelvo --skill\n"},
      {"close",
       "kelvo pr close: shut\nusage: kelvo pr close <id|number>\ncontract: kelvo --skill\n"},
      {"list", "kelvo pr list: all\nusage: kelvo pr list [--state S]\ncontract: kelvo --skill\n"},
  };
  for (const auto& [verb, text] : cases) {
    auto r = kelvo({"pr", verb, "--help"});
    EXPECT_EQ(r.code, 0) << verb;
    EXPECT_EQ(r.out, text) << verb;
    EXPECT_EQ(r.err, "") << verb;
  }
}

TEST_F(PrCommands, CreateFromABranch) {
  make_repo();
  auto r = kelvo({"pr", "create", "--base", "main", "--head", "feat", "--body", "why\n"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto ids = pr_dirs();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(r.out, ids[0] + "\n");
  const std::string file = dir.read(".brelt/prs/" + ids[0] + "/pr.md");
  const std::string created = line_value(file, "created");
  EXPECT_EQ(file, "---\nid: " + ids[0] +
                      "\ntitle: feat\nstate: open\nbase: main\nhead: feat\ndraft: false\nissues: "
                      "[]\nci: null\ncreated: " +
                      created + "\nupdated: null\n---\nwhy\n");
  EXPECT_EQ(dir.read(".brelt/prs/" + ids[0] + "/patch.diff"),
            git_out({"format-patch", "main..feat", "--stdout"}));

  auto j = kelvo({"pr", "create", "--json", "--draft", "--base", "main", "--head", "feat",
                  "--title", "Second"});
  ASSERT_EQ(j.code, 0) << j.err;
  auto after = pr_dirs();
  ASSERT_EQ(after.size(), 2u);
  const std::string id2 = after[0] == ids[0] ? after[1] : after[0];
  const std::string created2 = line_value(dir.read(".brelt/prs/" + id2 + "/pr.md"), "created");
  EXPECT_EQ(j.out,
            "{\"number\":2,\"title\":\"Second\",\"state\":\"open\",\"base\":\"main\","
            "\"head\":\"feat\",\"draft\":true,\"databaseId\":\"" +
                id2 + "\",\"status\":\"queued\",\"conclusion\":null,\"createdAt\":\"" + created2 +
                "\"}\n");
}

TEST_F(PrCommands, CreateFromAPatchFile) {
  make_repo();
  const std::string patch = git_out({"format-patch", "main..feat", "--stdout"});
  dir.write("fix.patch", patch);
  dir.write("sub/abs.patch", "x\r\ny");
  const std::pair<std::string, std::string> cases[] = {
      {"fix.patch", patch},
      {(dir.path() / "sub/abs.patch").string(), "x\r\ny"},
  };
  for (const auto& [head, bytes] : cases) {
    fs::remove_all(dir.path() / ".brelt");
    auto r = kelvo({"pr", "create", "--base", "nowhere", "--head", head, "--title", ""});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto ids = pr_dirs();
    ASSERT_EQ(ids.size(), 1u);
    const std::string file = dir.read(".brelt/prs/" + ids[0] + "/pr.md");
    EXPECT_EQ(line_value(file, "title"), head);
    EXPECT_EQ(line_value(file, "head"), head);
    EXPECT_EQ(line_value(file, "base"), "nowhere");
    EXPECT_EQ(dir.read(".brelt/prs/" + ids[0] + "/patch.diff"), bytes);
  }
}

TEST_F(PrCommands, CreateFailuresWriteNothing) {
  make_repo();
  dir.write("blank.patch", " \t\r\n\f\n");
  dir.write("zero.patch", "");
  dir.write("big.patch", std::string(262145, 'x'));
  const std::string missing = git_err_line({"format-patch", "main..nope", "--stdout"});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"--head", "main"}, 1, "error: empty patch: nothing in base..head\n"},
      {{"--head", "blank.patch"}, 1, "error: empty patch: nothing in base..head\n"},
      {{"--head", "zero.patch"}, 1, "error: empty patch: nothing in base..head\n"},
      {{"--head", "/proc/self/mem"}, 1, "error: mem: io error\n"},
      {{"--head", "big.patch"}, 1, "error: patch.diff: file over 256 KiB cap\n"},
      {{"--head", "nope"}, 1, "error: " + clip160("git format-patch: " + missing) + "\n"},
      {{"--head", "feat", "--issue", "x"},
       2,
       "usage: issue x: bad id (try: kelvo pr create --help)\n"},
      {{"--head", "feat", "--issue", kIssueA + ", nope "},
       2,
       "usage: issue nope: bad id (try: kelvo pr create --help)\n"},
      {{"--head", "feat", "--issue=" + kIssueA, "--", "--issue"},
       2,
       "usage: --issue: needs value (try: kelvo pr create --help)\n"},
      {{"--head", "feat", "--", "--issue="},
       2,
       "usage: --issue: needs value (try: kelvo pr create --help)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"pr", "create", "--base", "main"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = kelvo(args);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  EXPECT_FALSE(dir.exists(".brelt"));
}

// A ref or revision that git would read as an option never reaches it: pr create's base (which
// starts the range and is stored for pr merge) and head, and the stored base that pr merge
// checks out. Each is refused with its own message, and nothing outside the repository, no
// worktree and nothing in the temporary directory comes of it.
TEST_F(PrCommands, WordsGitWouldTakeForOptionsAreRefused) {
  make_repo();
  dir.write("fix.patch", git_out({"format-patch", "main..feat", "--stdout"}));
  TempDir elsewhere;
  elsewhere.write("victim.txt", "precious\n");
  fs::create_directories(elsewhere.path() / "out");
  const std::string out = (elsewhere.path() / "out").string();
  dir.write(".brelt/prs/" + kPrA + "/pr.md",
            "---\nid: " + kPrA +
                "\ntitle: t\nstate: open\nbase: --lock\nhead: feat\ncreated: " + kTs1 + "\n---\n");
  dir.write(".brelt/prs/" + kPrA + "/patch.diff", dir.read("fix.patch"));
  const std::string pr_before = dir.read(".brelt/prs/" + kPrA + "/pr.md");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      // The range would be --output=<out>/../victim.txt, which git truncates.
      {{"pr", "create", "--base", "--output=" + out + "/", "--head", "/victim.txt"},
       "error: base --output=" + out + "/: bad ref\n"},
      // A patch file needs no range, but the base is stored for the gate.
      {{"pr", "create", "--base", "--output=" + out + "/x", "--head", "fix.patch"},
       "error: base --output=" + out + "/x: bad ref\n"},
      {{"pr", "create", "--base", "main", "--head=--output=" + out + "/y"},
       "error: head --output=" + out + "/y: bad ref\n"},
      // git would lock the scratch worktree, which then outlives the gate.
      {{"pr", "merge", kPrA}, "error: base --lock: bad ref\n"},
  };
  for (const auto& c : cases) {
    const std::string what = c.args[1] + " " + c.args[2] + " " + c.args.back();
    auto r = kelvo(c.args);
    EXPECT_EQ(r.code, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, c.err) << what;
    EXPECT_EQ(elsewhere.read("victim.txt"), "precious\n") << what;
    EXPECT_TRUE(fs::is_empty(elsewhere.path() / "out")) << what;
    EXPECT_EQ(pr_dirs(), std::vector<std::string>{kPrA}) << what;
    EXPECT_EQ(dir.read(".brelt/prs/" + kPrA + "/pr.md"), pr_before) << what;
    EXPECT_FALSE(dir.exists(".brelt/merges")) << what;
    EXPECT_EQ(git_out({"worktree", "list", "--porcelain"}).find("\n\nworktree "), std::string::npos)
        << what;
    EXPECT_EQ(names_in(tmp()), std::vector<std::string>{}) << what;
  }
  EXPECT_EQ(git_out({"branch", "--list"}), "  feat\n* main\n");

  // A patch file whose name begins with "-" is still a file, never a revision.
  dir.write("-fix.patch", "x\n");
  auto r = kelvo(
      {"pr", "create", "--base", "main", "--head=-fix.patch", "--json", "--jq", ".head, .title"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\"-fix.patch\"\n\"-fix.patch\"\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(pr_dirs().size(), 2u);
  const std::string made = pr_dirs()[0] == kPrA ? pr_dirs()[1] : pr_dirs()[0];
  EXPECT_EQ(dir.read(".brelt/prs/" + made + "/patch.diff"), "x\n");
}

TEST_F(PrCommands, CreateWithoutGitOrCommits) {
  {
    // No commit at all: git's own complaint about the range.
    git({"init", "-q", "-b", "main"});
    const std::string line = git_err_line({"format-patch", "main..feat", "--stdout"});
    auto r = kelvo({"pr", "create", "--base", "main", "--head", "feat"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: " + clip160("git format-patch: " + line) + "\n");
  }
  RunOptions no_git;
  no_git.path_env = "/nonexistent-kelvo-path";
  auto r = kelvo({"pr", "create", "--base", "main", "--head", "feat"}, no_git);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: git: not found\n");
  EXPECT_FALSE(dir.exists(".brelt"));
}

TEST_F(PrCommands, LinkedIssues) {
  make_repo();
  struct Case {
    std::vector<std::string> flags;
    std::string want;
  };
  const Case cases[] = {
      {{"--issue", kIssueA + "," + kIssueB, "--issue", kIssueA, "--issue=" + kIssueC},
       "\n- " + kIssueA + "\n- " + kIssueB + "\n- " + kIssueC},
      {{"--issue", " , ,"}, " []"},
      {{"--issue", " " + kIssueB + " ,,"}, "\n- " + kIssueB},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir.path() / ".brelt");
    std::vector<std::string> args = {"pr", "create", "--base", "main", "--head", "feat"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = kelvo(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string file = dir.read(".brelt/prs/" + pr_dirs()[0] + "/pr.md");
    const size_t at = file.find("issues:") + 7;
    EXPECT_EQ(file.substr(at, file.find("\nci:") - at), c.want);
  }
}

TEST_F(PrCommands, References) {
  put_pr(kPrA, "A", "open", kTs1);
  put_pr(kPrB, "B", "open", kTs2);
  put_pr(kPrC, "C", "open", kTs3);
  put_pr("3", "Named", "open", kTs1, kPrD);
  const std::string long_ref(170, '9');
  struct Case {
    std::string ref;
    std::string err;
    std::string dir;  // the directory `pr close` names
  };
  // Numbers by (created, id): A 1, D 2 (same time as A, larger id), B 3, C 4.
  const Case resolved[] = {
      {"1", "", kPrA},
      {"+3", "", kPrB},
      {"03", "", kPrB},
      {"4", "", kPrC},
      {"  " + kPrC + "\n", "", kPrC},
      {"3", "", "3"},  // the directory named "3" wins over the third pull request
      {kPrB, "", kPrB},
  };
  for (const auto& c : resolved) {
    auto r = kelvo({"pr", "close", c.ref});
    EXPECT_EQ(r.code, 0) << c.ref << r.err;
    EXPECT_EQ(r.out, "closed " + c.dir + "\n") << c.ref;
  }
  const Case refused[] = {
      // A number names the record's id, and no directory is named after D's.
      {"2", "error: pr.md: not found\n", ""},
      {"0", "error: 0: not found\n", ""},
      {"5", "error: 5: not found\n", ""},
      {"-1", "usage: unknown flag: -1 (try: kelvo pr close --help)\n", ""},
      {"2.0", "error: 2.0: not found\n", ""},
      {"two", "error: two: not found\n", ""},
      {"99999999999999999999999", "error: 99999999999999999999999: not found\n", ""},
      {"../prs/" + kPrA, "error: ../prs/" + kPrA + ": not found\n", ""},
      {"..", "error: ..: not found\n", ""},
      {long_ref, "error: " + long_ref.substr(0, 160) + ": not found\n", ""},
  };
  for (const auto& c : refused) {
    auto r = kelvo({"pr", "close", c.ref});
    EXPECT_NE(r.code, 0) << c.ref;
    EXPECT_EQ(r.out, "") << c.ref;
    EXPECT_EQ(r.err, c.err) << c.ref;
  }
  fs::remove_all(dir.path() / ".brelt");
  auto none = kelvo({"pr", "diff", "1"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "error: 1: not found\n");
}

TEST_F(PrCommands, Diff) {
  struct Case {
    std::string patch;
    std::string out;
  };
  const Case cases[] = {
      {"line\n", "line\n"},
      {"no final line feed", "no final line feed\n"},
      {"", "\n"},
      {"bad \xff byte\n", "bad \xEF\xBF\xBD byte\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir.path() / ".brelt");
    put_pr(kPrA, "A", "open", kTs1);
    dir.write(".brelt/prs/" + kPrA + "/patch.diff", c.patch);
    auto r = kelvo({"pr", "diff", "1", "--json", "--jq", ".x"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  dir.write(".brelt/prs/" + kPrA + "/patch.diff", std::string(262145, 'x'));
  auto big = kelvo({"pr", "diff", "1"});
  EXPECT_EQ(big.code, 1);
  EXPECT_EQ(big.err, "error: patch.diff: file over 256 KiB cap\n");
  fs::remove(dir.path() / ".brelt/prs" / kPrA / "patch.diff");
  auto missing = kelvo({"pr", "diff", "1"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: patch.diff: not found\n");
}

TEST_F(PrCommands, ReviewAndCommentFiles) {
  put_pr(kPrA, "A", "merged", kTs1);
  struct Case {
    std::vector<std::string> args;
    std::string author;
    std::string state;
    std::string body;
  };
  const Case cases[] = {
      {{"pr", "review", "1", "--body", "looks good", "--state", "approved", "--author", "ann"},
       "ann",
       "approved",
       "looks good"},
      {{"pr", "comment", "1", "--body", "hi\n", "--state", "commented"},
       "null",
       "commented",
       "hi\n"},
      {{"pr", "comment", kPrA, "--body", "   ", "--author", " "}, "null", "null", "   "},
      {{"pr", "review", "1", "--body", "two\nlines", "--state", "changes-requested", "--author",
        "yes"},
       "yes",
       "changes-requested",
       "two\nlines"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir.path() / ".brelt/prs" / kPrA / "reviews");
    auto r = kelvo(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto files = names_in(".brelt/prs/" + kPrA + "/reviews");
    ASSERT_EQ(files.size(), 1u);
    const std::string id = files[0].substr(0, 36);
    EXPECT_EQ(files[0], id + ".md");
    EXPECT_EQ(r.out, id + "\n");
    const std::string file = dir.read(".brelt/prs/" + kPrA + "/reviews/" + files[0]);
    const std::string created = line_value(file, "created");
    EXPECT_EQ(file, "---\nid: " + id + "\nauthor: " + c.author + "\nstate: " + c.state +
                        "\ncreated: " + created + "\n---\n" + c.body);
  }
  fs::remove_all(dir.path() / ".brelt/prs" / kPrA / "reviews");
  auto j = kelvo({"pr", "comment", "1", "--body", "x", "--json"});
  ASSERT_EQ(j.code, 0);
  const auto files = names_in(".brelt/prs/" + kPrA + "/reviews");
  ASSERT_EQ(files.size(), 1u);
  const std::string created =
      line_value(dir.read(".brelt/prs/" + kPrA + "/reviews/" + files[0]), "created");
  EXPECT_EQ(j.out, "{\"created\":\"" + created + "\",\"id\":\"" + files[0].substr(0, 36) + "\"}\n");

  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"pr", "review", "1"},
       "usage: pr review <id|number> --body <text> (try: kelvo pr review --help)\n"},
      {{"pr", "review", "1", "--body", ""},
       "usage: pr review <id|number> --body <text> (try: kelvo pr review --help)\n"},
      {{"pr", "comment", "1", "--body", "hi", "--state", "x"},
       "usage: review --state <approved|changes-requested|commented> (try: kelvo pr comment "
       "--help)\n"},
      {{"pr", "review", "9", "--body", "hi"}, "error: 9: not found\n"},
  };
  for (const auto& [args, err] : bad) {
    fs::remove_all(dir.path() / ".brelt/prs" / kPrA / "reviews");
    auto r = kelvo(args);
    EXPECT_EQ(r.err, err);
    EXPECT_FALSE(dir.exists(".brelt/prs/" + kPrA + "/reviews"));
  }
}

TEST_F(PrCommands, CloseAnyState) {
  put_pr(kPrA, "A", "merged", kTs1, "", "ci: pass\n", "body\n");
  auto r = kelvo({"pr", "close", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "closed " + kPrA + "\n");
  const std::string file = dir.read(".brelt/prs/" + kPrA + "/pr.md");
  const std::string updated = line_value(file, "updated");
  EXPECT_EQ(file, "---\nid: " + kPrA +
                      "\ntitle: A\nstate: closed\nbase: main\nhead: feat\ndraft: false\nissues: "
                      "[]\nci: pass\ncreated: " +
                      kTs1 + "\nupdated: " + updated + "\n---\nbody\n");
  EXPECT_GT(updated, kTs1);
  auto j = kelvo({"pr", "close", kPrA, "--json", "--jq", ".state"});
  EXPECT_EQ(j.code, 0);
  EXPECT_EQ(j.out, "\"closed\"\n");
}

TEST_F(PrCommands, ListFilters) {
  put_pr(kPrA, "Alpha", "open", kTs1);
  put_pr(kPrB, "Beta draft", "closed", kTs2, "", "draft: true\n");
  put_pr(kPrC, "Gamma", "merged", kTs3, "", "ci: running\n");
  put_pr(kPrD, "Delta draft", "open", kTs3, "", "draft: true\nci: fail\n");
  fs::create_directories(dir.path() / ".brelt/prs/no-file");
  dir.write(".brelt/prs/file-not-dir", "x");
  struct Case {
    std::string state;
    std::string out;
  };
  // kPrC < kPrD, so Gamma is 3 and Delta 4.
  const Case cases[] = {
      {"", "1  open    Alpha\n2  closed  Beta draft\n3  merged  Gamma\n4  open    Delta draft\n"},
      {"all",
       "1  open    Alpha\n2  closed  Beta draft\n3  merged  Gamma\n4  open    Delta draft\n"},
      {"open", "1  open  Alpha\n4  open  Delta draft\n"},
      {"closed", "2  closed  Beta draft\n"},
      {"merged", "3  merged  Gamma\n"},
      {"draft", "2  closed  Beta draft\n4  open    Delta draft\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"pr", "list"};
    if (!c.state.empty()) args.insert(args.end(), {"--state", c.state});
    auto r = kelvo(args);
    EXPECT_EQ(r.code, 0) << c.state;
    EXPECT_EQ(r.out, c.out) << c.state;
    EXPECT_EQ(r.err, "") << c.state;
  }
  auto j = kelvo({"pr", "list", "--json", "--state", "draft"});
  EXPECT_EQ(j.out,
            "{\"number\":2,\"title\":\"Beta draft\",\"state\":\"closed\",\"base\":\"main\","
            "\"head\":\"feat\",\"draft\":true,\"databaseId\":\"" +
                kPrB + "\",\"status\":\"queued\",\"conclusion\":null,\"createdAt\":\"" + kTs2 +
                "\"}\n{\"number\":4,\"title\":\"Delta draft\",\"state\":\"open\",\"base\":"
                "\"main\",\"head\":\"feat\",\"draft\":true,\"databaseId\":\"" +
                kPrD + "\",\"status\":\"completed\",\"conclusion\":\"failure\",\"createdAt\":\"" +
                kTs3 + "\"}\n");
  auto jq = kelvo({"pr", "list", "--json", "--jq", ".status"});
  EXPECT_EQ(jq.out, "\"queued\"\n\"queued\"\n\"in_progress\"\n\"completed\"\n");
  fs::remove(dir.path() / ".brelt/prs" / kPrC / "pr.md");
  auto none = kelvo({"pr", "list", "--json", "--state", "merged", "--jq", "."});
  EXPECT_EQ(none.out, "[]\n");
  auto no_text = kelvo({"pr", "list", "--state", "merged"});
  EXPECT_EQ(no_text.code, 0);
  EXPECT_EQ(no_text.out, "");
  fs::remove_all(dir.path() / ".brelt");
  auto empty = kelvo({"pr", "list", "--json"});
  EXPECT_EQ(empty.out, "[]\n");
  auto empty_text = kelvo({"pr", "list"});
  EXPECT_EQ(empty_text.code, 0);
  EXPECT_EQ(empty_text.out, "");
}

TEST_F(PrCommands, BrokenRecordFailsEveryVerb) {
  make_repo();
  const std::string good = "---\nid: " + kPrA +
                           "\ntitle: A\nstate: open\nbase: main\nhead: feat\ncreated: " + kTs1 +
                           "\n---\n";
  const std::string fields = "\nstate: open\nbase: main\nhead: feat\ncreated: " + kTs1 + "\n";
  struct Case {
    std::string name;
    std::string text;  // of prs/zz/pr.md
    std::string err;
  };
  const Case cases[] = {
      {"no front matter", "no front matter\n", "error: pr.md: missing --- frontmatter\n"},
      {"not utf-8 in the body", "---\nid: " + kPrB + "\ntitle: B" + fields + "---\nbad \xff\n",
       "error: pr.md: not utf-8\n"},
      {"not utf-8 in the title", "---\nid: " + kPrB + "\ntitle: B\xff" + fields + "---\n",
       "error: pr.md: not utf-8\n"},
      {"a missing field", "---\nid: " + kPrB + fields + "---\n",
       "error: pr.md: missing field `title`\n"},
      {"a bad state",
       "---\nid: " + kPrB + "\ntitle: B\nstate: shut\nbase: main\nhead: feat\n" +
           "created: " + kTs1 + "\n---\n",
       "error: pr.md: bad value in `state`\n"},
      {"over the cap", good + std::string(262145, 'x'), "error: pr.md: file over 256 KiB cap\n"},
  };
  const std::vector<std::vector<std::string>> verbs = {
      {"pr", "list"},
      {"pr", "list", "--json"},
      {"pr", "diff", "1"},
      {"pr", "review", "1", "--body", "x"},
      {"pr", "comment", "1", "--body", "x"},
      {"pr", "close", "1"},
      {"pr", "merge", "1"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir.path() / ".brelt");
    dir.write(".brelt/prs/" + kPrA + "/pr.md", good);
    dir.write(".brelt/prs/" + kPrA + "/patch.diff", "x\n");
    dir.write(".brelt/prs/zz/pr.md", c.text);
    for (const auto& args : verbs) {
      auto r = kelvo(args);
      EXPECT_EQ(r.code, 1) << c.name << " " << args[1];
      EXPECT_EQ(r.out, "") << c.name << " " << args[1];
      EXPECT_EQ(r.err, c.err) << c.name << " " << args[1];
    }
    EXPECT_EQ(dir.read(".brelt/prs/" + kPrA + "/pr.md"), good) << c.name;
    EXPECT_FALSE(dir.exists(".brelt/prs/" + kPrA + "/reviews")) << c.name;
    EXPECT_FALSE(dir.exists(".brelt/merges")) << c.name;
    EXPECT_EQ(names_in(tmp()), std::vector<std::string>{}) << c.name;
    // create writes first and loads the list only for the number, so its failure names the
    // pull request that landed.
    auto created = kelvo({"pr", "create", "--base", "main", "--head", "feat"});
    std::vector<std::string> made;
    for (const auto& id : pr_dirs()) {
      if (id != kPrA && id != "zz") made.push_back(id);
    }
    ASSERT_EQ(made.size(), 1u) << c.name;
    EXPECT_EQ(created.code, 1) << c.name;
    EXPECT_EQ(created.out, "") << c.name;
    EXPECT_EQ(created.err,
              c.err.substr(0, c.err.size() - 1) + "; pull request " + made[0] + " was created\n")
        << c.name;
  }
}

TEST_F(PrCommands, ArgumentsThatAreNotUtf8) {
  make_repo();
  put_pr(kPrA, "A", "open", kTs1);
  dir.write(".brelt/prs/" + kPrA + "/patch.diff", "x\n");
  const std::string before = dir.read(".brelt/prs/" + kPrA + "/pr.md");
  const std::vector<std::vector<std::string>> runs = {
      {"pr", "create", "--base", "main", "--head", "feat", "--title", "t\xff"},
      {"pr", "create", "--base", "main", "--head", "fe\xfft"},
      {"pr", "close", "\xff"},
      {"pr", "merge", "1\xc3"},
      {"pr", "review", "1", "--body", "\xfe"},
      {"pr", "\xff"},
  };
  for (const auto& args : runs) {
    auto r = kelvo(args);
    EXPECT_EQ(r.code, 2) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(r.err, "usage: argument is not valid utf-8\n") << args[1];
  }
  EXPECT_EQ(pr_dirs(), std::vector<std::string>{kPrA});
  EXPECT_EQ(dir.read(".brelt/prs/" + kPrA + "/pr.md"), before);
  EXPECT_FALSE(dir.exists(".brelt/prs/" + kPrA + "/reviews"));
  EXPECT_FALSE(dir.exists(".brelt/merges"));
}

TEST_F(PrCommands, ListReadsHandWrittenRecords) {
  // Spellings a person might use: quotes, comments, a block list of issues, no optional
  // fields, CRLF line ends. The list reads them as the full parse does.
  put_pr(kPrA, "'Quoted: title'", "'open'", kTs1, "", "issues:\n  - " + kIssueA + "\n");
  put_pr(kPrB, "Plain # with a comment", "closed", kTs2, "", "draft: true\nci: 'pass'\n");
  dir.write(".brelt/prs/" + kPrC + "/pr.md",
            "---\r\nid: " + kPrC + "\r\ntitle: \"crlf\"\r\nstate: merged\r\nbase: main\r\n" +
                "head: feat\r\ncreated: " + kTs3 + "\r\nschema: v0\r\n---\r\n");
  dir.write(".brelt/prs/" + kPrD + "/pr.md",
            "---\n{id: " + kPrD + ", title: flow, state: open, base: main, head: feat, created: '" +
                kTs3 + "', draft: true}\n---\n");
  auto r = kelvo({"pr", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "1  open    Quoted: title\n2  closed  Plain\n3  merged  crlf\n4  open    flow\n");
  EXPECT_EQ(r.err, "warning: pr.md: older schema `v0`, continuing\n");
  auto j = kelvo({"pr", "list", "--json", "--jq", "\"\\(.number) \\(.draft) \\(.conclusion)\""});
  EXPECT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.out, "\"1 false null\"\n\"2 true success\"\n\"3 false null\"\n\"4 true null\"\n");
}

TEST_F(PrCommands, LinksPlantedWhereVerbsWriteAreRefused) {
  put_pr(kPrA, "A", "open", kTs1);
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir.path() / ".brelt/prs" / kPrA / "reviews");
  for (const std::string verb : {"review", "comment"}) {
    auto r = kelvo({"pr", verb, "1", "--body", "x"});
    EXPECT_EQ(r.code, 1) << verb;
    EXPECT_EQ(r.out, "") << verb;
    // The message names the new review file, whose id is random.
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(".md: escapes brelt root\n"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(outside)) << verb;
  }
  // A pr.md that is a link out of the data root fails every load, and nothing is written
  // through it.
  const std::string foreign = "---\nid: " + kPrB +
                              "\ntitle: B\nstate: open\nbase: main\nhead: feat\ncreated: " + kTs2 +
                              "\n---\n";
  dir.write("outside/pr.md", foreign);
  fs::create_directories(dir.path() / ".brelt/prs/linked");
  fs::create_symlink(outside / "pr.md", dir.path() / ".brelt/prs/linked/pr.md");
  for (const std::string ref : {"1", "linked"}) {
    auto r = kelvo({"pr", "close", ref});
    EXPECT_EQ(r.code, 1) << ref;
    EXPECT_EQ(r.err, "error: pr.md: escapes brelt root\n") << ref;
  }
  EXPECT_EQ(dir.read("outside/pr.md"), foreign);
}

TEST_F(PrCommands, OlderSchemaWarnedOncePerLoad) {
  put_pr(kPrA, "A", "open", kTs1, "", "schema: v0\n");
  auto r = kelvo({"pr", "list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "1  open  A\n");
  const std::string warning = r.err;
  ASSERT_FALSE(warning.empty());
  EXPECT_EQ(warning.rfind("warning: ", 0), 0u);
  // close loads the list and reads the file, each warning; the file it writes back carries no
  // schema, so the last load is quiet.
  auto c = kelvo({"pr", "close", "1"});
  EXPECT_EQ(c.err, warning + warning);
  auto l = kelvo({"pr", "list"});
  EXPECT_EQ(l.err, "");
}

}  // namespace
}  // namespace kelvo::e2e
