// The issue verbs as a user meets them: exact output, exact files, usage errors with their
// hints, failures, references, bodies from files and standard input, and comments.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kTs1 = "2026-01-01T00:00:01.000000000Z";
const std::string kTs2 = "2026-01-01T00:00:02.000000000Z";
const std::string kTs3 = "2026-01-01T00:00:03.000000000Z";
const std::string kIdA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kIdB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const std::string kIdC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
const std::string kC1 = "11111111-1111-4111-8111-111111111111";
const std::string kC2 = "22222222-2222-4222-8222-222222222222";

std::string issue_file(const std::string& id, const std::string& title, const std::string& state,
                       const std::string& created, const std::string& body = "",
                       const std::string& extra = "") {
  return "---\nid: " + id + "\ntitle: " + title + "\nstate: " + state +
         "\nlabels: []\nassignees: []\nmilestone: null\ncreated: " + created + "\nupdated: null\n" +
         extra + "---\n" + body;
}

std::string comment_file(const std::string& id, const std::string& author,
                         const std::string& created, const std::string& body) {
  return "---\nid: " + id + "\nauthor: " + author + "\ncreated: " + created + "\n---\n" + body;
}

// The ids of the issue directories, sorted.
std::vector<std::string> issue_dirs(const TempDir& dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/issues", ec)) {
    ids.push_back(e.path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::string usage(const std::string& msg, const std::string& verb) {
  return "usage: " + msg + " (try: kelvo issue " + verb + " --help)\n";
}

RunOptions with_stdin(std::string data) {
  RunOptions o;
  o.stdin_data = std::move(data);
  return o;
}

TEST(IssueCreate, WritesTheFileAndPrintsTheIssue) {
  TempDir dir;
  auto r = run_kelvo(dir.path(), {"issue", "create", "--title", " Spaced: title ", "--body", "x",
                                  "--label", "a", "--label", "a", "--label", " ", "--label", "b",
                                  "--assignee", "ann", "--milestone", ""});
  auto ids = issue_dirs(dir);
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  const std::string file = dir.read(".brelt/issues/" + id + "/issue.md");
  const std::string created = line_value(file, "created");
  EXPECT_EQ(created.size(), 30u);
  EXPECT_EQ(file, "---\nid: " + id +
                      "\ntitle: ' Spaced: title '\nstate: open\nlabels:\n- a\n- b\nassignees:\n- "
                      "ann\nmilestone: ''\ncreated: " +
                      created + "\nupdated: null\n---\nx\n");
  expect_run(
      r, 0,
      "{\"number\":1,\"title\":\" Spaced: title \",\"state\":\"open\",\"labels\":[\"a\","
      "\"b\"],\"assignees\":[\"ann\"],\"milestone\":\"\",\"body\":\"x\\n\",\"createdAt\":\"" +
          created + "\",\"comments\":0}\n",
      "");

  // A second issue is number 2; no body and no milestone; --jq filters the report.
  auto r2 = run_kelvo(dir.path(), {"issue", "create", "--title", "second", "--jq", ".number"});
  expect_run(r2, 0, "2\n", "");
  ids = issue_dirs(dir);
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& i : ids) {
    if (i == id) continue;
    std::string f = dir.read(".brelt/issues/" + i + "/issue.md");
    EXPECT_EQ(f, "---\nid: " + i +
                     "\ntitle: second\nstate: open\nlabels: []\nassignees: []\nmilestone: "
                     "null\ncreated: " +
                     line_value(f, "created") + "\nupdated: null\n---\n");
  }
}

// Tens of thousands of label and assignee values, most of them repeated: each is kept once,
// in the order of its first use (the time this takes is measured by bench/labels_bench.sh).
TEST(IssueCreate, ManyRepeatedValuesKeptOnceInOrder) {
  TempDir dir;
  std::vector<std::string> args = {
      "issue", "create", "--title",
      "t",     "--jq",   "[(.labels | length), .labels[0], .labels[-1], .assignees]"};
  for (int i = 0; i < 60000; ++i) {
    args.push_back("--label");
    args.push_back("l" + std::to_string((i * 7919) % 20000));
  }
  for (const char* a : {"b", "a", "b", " ", "a"}) {
    args.push_back("--assignee");
    args.push_back(a);
  }
  RunResult r = run_kelvo(dir.path(), args);
  expect_run(r, 0,
             "[\n  20000,\n  \"l0\",\n  \"l" + std::to_string((19999 * 7919) % 20000) +
                 "\",\n  [\n    \"b\",\n    \"a\"\n  ]\n]\n",
             "");
}

TEST(IssueCreate, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "kelvo issue create --title T"},
      {{"--title", "  \r\n "}, "kelvo issue create --title T"},
      {{"extra", "--title", "t"}, "kelvo issue create --title T"},
      {{"--title", "", "--state", ""}, "kelvo issue create: --state not accepted"},
      {{"--title", "t", "--search", "q"}, "kelvo issue create: --search not accepted"},
      {{"--title", "t", "--author", "me"}, "kelvo issue create: --author not accepted"},
      {{"--title", "t", "--remove"}, "kelvo issue create: --remove not accepted"},
      {{"--title", "t", "--body", "b", "--body-file", "f"},
       "kelvo issue create: --body with --body-file not accepted"},
      {{"--title", "t", "--body-file", " "}, "kelvo issue --body-file <path|->"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"issue", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_kelvo(dir.path(), args);
    expect_run(r, 2, "", usage(c.message, "create"));
    EXPECT_FALSE(dir.exists(".brelt")) << c.message;
  }
}

TEST(IssueCreate, BodyFromFilesAndStandardInput) {
  TempDir dir;
  dir.write("notes/b.md", "from a file");
  dir.write("big.md", std::string(262145, 'x'));
  dir.write("bad.md", "\xff\xfe");
  auto body_of = [&](const RunResult& r) {
    EXPECT_EQ(r.code, 0) << r.err;
    size_t at = r.out.find("\"body\":\"");
    return r.out.substr(at + 8, r.out.find("\",\"createdAt\"") - at - 8);
  };
  EXPECT_EQ(body_of(run_kelvo(dir.path(), {"issue", "create", "--title", "t", "--body-file", "-"},
                              with_stdin("piped"))),
            "piped\\n");
  EXPECT_EQ(body_of(run_kelvo(dir.path(),
                              {"issue", "create", "--title", "t", "--body-file", "notes/b.md"})),
            "from a file\\n");
  EXPECT_EQ(body_of(run_kelvo(dir.path(), {"issue", "create", "--title", "t", "--body", ""})), "");

  struct Case {
    std::string value;
    std::string stdin_data;
    std::string err;
  };
  const Case failures[] = {
      {"missing.md", "", "error: missing.md: not found\n"},
      {"notes/", "", "error: notes: not found\n"},
      {"big.md", "", "error: big.md: file over 256 KiB cap\n"},
      {"bad.md", "", "error: bad.md: not utf-8\n"},
      {"-", std::string(262145, 'y'), "error: stdin: file over 256 KiB cap\n"},
      {"-", "\xc3", "error: stdin: not utf-8\n"},
  };
  for (const auto& f : failures) {
    auto r = run_kelvo(dir.path(), {"issue", "create", "--title", "t", "--body-file", f.value},
                       with_stdin(f.stdin_data));
    expect_run(r, 1, "", f.err);
  }
  EXPECT_EQ(issue_dirs(dir).size(), 3u);
}

// Three issues a, b, c created in that order (numbers 1, 2, 3) from fixture files.
void three_issues(const TempDir& dir) {
  dir.write(".brelt/issues/" + kIdC + "/issue.md", issue_file(kIdC, "third", "open", kTs3));
  dir.write(".brelt/issues/" + kIdA + "/issue.md", issue_file(kIdA, "first", "open", kTs1));
  dir.write(".brelt/issues/" + kIdB + "/issue.md", issue_file(kIdB, "second", "closed", kTs2));
}

TEST(IssueReferences, NumbersHashesAndIds) {
  TempDir dir;
  three_issues(dir);
  const std::string third = "#3 third [open]\n\n";
  for (const std::string& ref :
       std::vector<std::string>{"3", "#3", "003", " 3 ", kIdC, "#" + kIdC}) {
    expect_run(run_kelvo(dir.path(), {"issue", "view", ref}), 0, third, "");
  }
  expect_run(run_kelvo(dir.path(), {"issue", "view", "0"}), 1, "", "error: issue 0: not found\n");
  expect_run(run_kelvo(dir.path(), {"issue", "view", "#007"}), 1, "",
             "error: issue 007: not found\n");
  const std::string missing = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
  expect_run(run_kelvo(dir.path(), {"issue", "view", missing}), 1, "",
             "error: issue " + missing + ": not found\n");
  for (const std::string& bad : std::vector<std::string>{
           "", "#", "+3", "3a", "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", "123456789012345678901"}) {
    expect_run(run_kelvo(dir.path(), {"issue", "view", bad}), 2, "",
               usage("kelvo issue <verb> <id>", "view"));
  }
  expect_run(run_kelvo(dir.path(), {"issue", "close"}), 2, "",
             usage("kelvo issue close <id>", "close"));
  expect_run(run_kelvo(dir.path(), {"issue", "view", "1", "2"}), 2, "",
             usage("kelvo issue view <id>", "view"));
  TempDir empty;
  expect_run(run_kelvo(empty.path(), {"issue", "view", "1"}), 1, "", "error: issue 1: not found\n");
}

TEST(IssueView, TextAndJsonWithComments) {
  TempDir dir;
  three_issues(dir);
  const std::string comments = ".brelt/issues/" + kIdA + "/comments/";
  // Same created time: ordered by id, whatever the file names say.
  dir.write(comments + "z.md", comment_file(kC1, "ann", kTs2, "first words  \n\n"));
  dir.write(comments + "a.md", comment_file(kC2, "null", kTs2, "  second\nline\t\n"));
  dir.write(comments + "note.txt", "ignored");
  dir.write(comments + "x.MD", "ignored");
  fs::create_directories(dir.path() / comments / "sub.md");
  fs::create_symlink(dir.path() / comments / "z.md", dir.path() / comments / "link.md");
  expect_run(run_kelvo(dir.path(), {"issue", "view", "1"}), 0,
             "#1 first [open]\n\n- ann: first words\n- ?:   second\nline\n", "");
  // A file named just ".md" is a comment too; a comments "directory" that is a file gives none.
  dir.write(comments + ".md", comment_file(kC1, "dot", kTs3, "last\n"));
  expect_run(run_kelvo(dir.path(), {"issue", "view", "1"}), 0,
             "#1 first [open]\n\n- ann: first words\n- ?:   second\nline\n- dot: last\n", "");
  fs::remove(dir.path() / comments / ".md");
  dir.write(".brelt/issues/" + kIdB + "/comments", "not a directory");
  expect_run(run_kelvo(dir.path(), {"issue", "view", "2", "--json", "--jq", ".comments"}), 0,
             "[]\n", "");
  expect_run(run_kelvo(dir.path(), {"issue", "view", "1", "--jq", ".title"}), 0,
             "#1 first [open]\n\n- ann: first words\n- ?:   second\nline\n", "");
  expect_run(run_kelvo(dir.path(), {"issue", "view", "1", "--json"}), 0,
             "{\"number\":1,\"title\":\"first\",\"state\":\"open\",\"labels\":[],\"assignees\":[],"
             "\"milestone\":null,\"body\":\"\",\"createdAt\":\"" +
                 kTs1 + "\",\"comments\":[{\"id\":\"" + kC1 +
                 "\",\"author\":\"ann\",\"body\":\"first words  \\n\\n\",\"createdAt\":\"" + kTs2 +
                 "\"},{\"id\":\"" + kC2 +
                 "\",\"author\":null,\"body\":\"  second\\nline\\t\\n\",\"createdAt\":\"" + kTs2 +
                 "\"}]}\n",
             "");
  expect_run(run_kelvo(dir.path(), {"issue", "view", "1", "--json", "--jq", ".comments[1].body"}),
             0, "\"  second\\nline\\t\\n\"\n", "");
  // A body without a final line break gets one in the text form.
  dir.write(".brelt/issues/" + kIdB + "/issue.md",
            issue_file(kIdB, "second", "closed", kTs2, "no newline", "foo: 1\n"));
  expect_run(run_kelvo(dir.path(), {"issue", "view", "2"}), 0, "#2 second [closed]\nno newline\n",
             "warning: issue.md: unknown field `foo`\n");
}

TEST(IssueView, BrokenFilesFailWithTheirMessage) {
  TempDir dir;
  three_issues(dir);
  dir.write(".brelt/issues/" + kIdA + "/comments/bad.md", "---\nid: " + kC1 + "\nauthor: x\n---\n");
  expect_run(run_kelvo(dir.path(), {"issue", "view", "1"}), 1, "",
             "error: bad.md: missing field `created`\n");
  // A changing verb writes first, then fails on the report and names what it saved.
  auto r = run_kelvo(dir.path(), {"issue", "close", "1"});
  expect_run(r, 1, "", "error: bad.md: missing field `created`; issue " + kIdA + " was saved\n");
  EXPECT_EQ(line_value(dir.read(".brelt/issues/" + kIdA + "/issue.md"), "state"), "closed");
  // An invalid issue prints no warnings, only its error.
  dir.write(".brelt/issues/" + kIdB + "/issue.md",
            issue_file(kIdB, "second", "shut", kTs2, "", "foo: 1\n"));
  expect_run(run_kelvo(dir.path(), {"issue", "view", "2"}), 1, "",
             "error: issue.md: bad value in `state`\n");
  // A create writes its issue, then fails on the numbering and names the issue it wrote.
  dir.write(".brelt/issues/zz/issue.md", "no front matter\n");
  const std::vector<std::string> before = issue_dirs(dir);
  auto created = run_kelvo(dir.path(), {"issue", "create", "--title", "new"});
  std::vector<std::string> made;
  for (const std::string& id : issue_dirs(dir)) {
    if (!std::binary_search(before.begin(), before.end(), id)) made.push_back(id);
  }
  ASSERT_EQ(made.size(), 1u);
  expect_run(created, 1, "",
             "error: issue.md: missing --- frontmatter; issue " + made[0] + " was created\n");
}

std::string json_of(const std::string& id, int number, const std::string& title,
                    const std::string& state, const std::string& labels,
                    const std::string& assignees, const std::string& milestone,
                    const std::string& body, const std::string& created, int comments) {
  (void)id;
  return "{\"number\":" + std::to_string(number) + ",\"title\":\"" + title + "\",\"state\":\"" +
         state + "\",\"labels\":" + labels + ",\"assignees\":" + assignees +
         ",\"milestone\":" + milestone + ",\"body\":\"" + body + "\",\"createdAt\":\"" + created +
         "\",\"comments\":" + std::to_string(comments) + "}\n";
}

TEST(IssueEdit, ChangesWhatIsGivenAndKeepsTheRest) {
  TempDir dir;
  three_issues(dir);
  dir.write(".brelt/issues/" + kIdB + "/issue.md",
            "---\nid: " + kIdB +
                "\ntitle: second\nstate: closed\nlabels: [x, x]\nassignees: []\nmilestone: "
                "null\ncreated: " +
                kTs2 + "\nupdated: null\n---\nold body\n");
  auto r = run_kelvo(dir.path(),
                     {"issue", "edit", "#2", "--title", "new: title", "--body", "", "--milestone",
                      "m1", "--label", "y", "--label", "x", "--label", "y", "--assignee", "ann"});
  const std::string file = dir.read(".brelt/issues/" + kIdB + "/issue.md");
  const std::string updated = line_value(file, "updated");
  EXPECT_EQ(updated.size(), 30u);
  EXPECT_EQ(file, "---\nid: " + kIdB +
                      "\ntitle: 'new: title'\nstate: closed\nlabels:\n- x\n- x\n- y\nassignees:\n- "
                      "ann\nmilestone: m1\ncreated: " +
                      kTs2 + "\nupdated: " + updated + "\n---\n");
  expect_run(r, 0,
             json_of(kIdB, 2, "new: title", "closed", "[\"x\",\"x\",\"y\"]", "[\"ann\"]", "\"m1\"",
                     "", kTs2, 0),
             "");

  const std::string edit_usage =
      "kelvo issue edit <id> [--title T] [--body B] [--milestone M] [--label L] [--assignee A]";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"1"}, 2, usage(edit_usage, "edit")},
      {{"1", "--label", " "}, 2, usage(edit_usage, "edit")},
      {{"1", "--title", " "}, 2, usage(edit_usage, "edit")},
      {{"1", "--milestone", ""}, 2, usage(edit_usage, "edit")},
      {{"1", "--state", "closed"},
       2,
       usage("kelvo issue edit: --state not accepted (use close/reopen)", "edit")},
      {{"1", "--title", "t", "--search", "q"},
       2,
       usage("kelvo issue edit: --search not accepted", "edit")},
      {{"1", "--title", "t", "--author", "a"},
       2,
       usage("kelvo issue edit: --author not accepted", "edit")},
      {{"1", "--body-file", "-"}, 2, usage("kelvo issue edit: --body-file not accepted", "edit")},
      {{"1", "--title", "t", "--remove"},
       2,
       usage("kelvo issue edit: --remove not accepted", "edit")},
      {{"99", "--state", "closed"}, 1, "error: issue 99: not found\n"},
      {{}, 2, usage("kelvo issue edit <id>", "edit")},
  };
  const std::string before = dir.read(".brelt/issues/" + kIdA + "/issue.md");
  for (const auto& c : cases) {
    std::vector<std::string> args = {"issue", "edit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expect_run(run_kelvo(dir.path(), args), c.code, "", c.err);
  }
  EXPECT_EQ(dir.read(".brelt/issues/" + kIdA + "/issue.md"), before);
}

TEST(IssueLabelAssign, AddRemoveAndAlwaysRewrite) {
  TempDir dir;
  three_issues(dir);
  const std::string path = ".brelt/issues/" + kIdA + "/issue.md";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "issue");
    auto r = run_kelvo(dir.path(), args);
    EXPECT_EQ(r.code, 0) << r.err;
    return line_value(dir.read(path), "updated");
  };
  std::string u1 = run({"label", "1", "--label", "bug", "--label", "ui", "--label", "bug"});
  std::string f = dir.read(path);
  EXPECT_NE(f.find("\nlabels:\n- bug\n- ui\nassignees: []\n"), std::string::npos) << f;
  std::string u2 = run({"label", "1", "--label", "bug"});
  EXPECT_LT(u1, u2);  // rewritten although nothing changed
  run({"label", "1", "--label", "bug", "--label", "nope", "--remove"});
  EXPECT_NE(dir.read(path).find("\nlabels:\n- ui\n"), std::string::npos);
  run({"assign", "1", "--assignee", "ann", "--assignee", "bob"});
  run({"assign", "1", "--assignee", "ann", "--remove"});
  auto r =
      run_kelvo(dir.path(), {"issue", "assign", "1", "--assignee", "cy", "--jq", ".assignees"});
  expect_run(r, 0, "[\n  \"bob\",\n  \"cy\"\n]\n", "");
  expect_run(run_kelvo(dir.path(), {"issue", "label", "1"}), 2, "",
             usage("kelvo issue label <id> --label L", "label"));
  expect_run(run_kelvo(dir.path(), {"issue", "assign", "1", "--assignee", ""}), 2, "",
             usage("kelvo issue assign <id> --assignee A", "assign"));
}

TEST(IssueCloseReopen, SetTheStateWhateverItWas) {
  TempDir dir;
  three_issues(dir);
  dir.write(".brelt/issues/" + kIdC + "/issue.md", issue_file(kIdC, "third", "archived", kTs3));
  const std::string path = ".brelt/issues/" + kIdB + "/issue.md";
  auto r = run_kelvo(dir.path(), {"issue", "close", "2"});
  std::string file = dir.read(path);
  const std::string updated = line_value(file, "updated");
  EXPECT_EQ(file, "---\nid: " + kIdB +
                      "\ntitle: second\nstate: closed\nlabels: []\nassignees: []\nmilestone: "
                      "null\ncreated: " +
                      kTs2 + "\nupdated: " + updated + "\n---\n");
  expect_run(r, 0, json_of(kIdB, 2, "second", "closed", "[]", "[]", "null", "", kTs2, 0), "");
  expect_run(run_kelvo(dir.path(), {"issue", "reopen", "3", "--jq", ".state"}), 0, "\"open\"\n",
             "");
}

TEST(IssueComment, WritesTheCommentFile) {
  TempDir dir;
  three_issues(dir);
  const std::string issue_before = dir.read(".brelt/issues/" + kIdA + "/issue.md");
  auto r =
      run_kelvo(dir.path(), {"issue", "comment", "1", "--body", "looks: good", "--author", ""});
  fs::path cdir = dir.path() / ".brelt/issues" / kIdA / "comments";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(cdir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string cid = files[0].stem().string();
  const std::string text = dir.read(fs::relative(files[0], dir.path()));
  const std::string created = line_value(text, "created");
  EXPECT_EQ(text, "---\nid: " + cid + "\nauthor: ''\ncreated: " + created + "\n---\nlooks: good\n");
  expect_run(r, 0,
             "{\"id\":\"" + cid +
                 "\",\"author\":\"\",\"body\":\"looks: good\\n\",\"createdAt\":\"" + created +
                 "\"}\n",
             "");
  EXPECT_EQ(dir.read(".brelt/issues/" + kIdA + "/issue.md"), issue_before);

  auto piped =
      run_kelvo(dir.path(), {"issue", "comment", "1", "--body-file", "-", "--jq", ".author"},
                with_stdin("from stdin"));
  expect_run(piped, 0, "null\n", "");
  expect_run(run_kelvo(dir.path(), {"issue", "view", "1"}), 0,
             "#1 first [open]\n\n- : looks: good\n- ?: from stdin\n", "");

  expect_run(run_kelvo(dir.path(), {"issue", "comment", "1", "--body", " \n "}), 2, "",
             usage("kelvo issue comment <id> --body B|--body-file F", "comment"));
  expect_run(run_kelvo(dir.path(), {"issue", "comment", "1"}), 2, "",
             usage("kelvo issue comment <id> --body B|--body-file F", "comment"));
  expect_run(run_kelvo(dir.path(), {"issue", "comment", "1", "--body", "a", "--body-file", "-"}), 2,
             "", usage("kelvo issue comment: --body with --body-file not accepted", "comment"));
  expect_run(run_kelvo(dir.path(), {"issue", "comment", "9", "--body", "a"}), 1, "",
             "error: issue 9: not found\n");
}

TEST(IssueHelp, VerbHelpTexts) {
  TempDir dir;
  expect_run(run_kelvo(dir.path(), {"issue", "edit", "2", "--help"}), 0,
             "kelvo issue edit: change\nusage: kelvo issue edit <id> [--title T] [--body B] "
             "[--milestone M] [--label L] [--assignee A]\ncontract: kelvo --skill\n",
             "");
  expect_run(run_kelvo(dir.path(), {"issue", "create", "-h"}), 0,
             "kelvo issue create: new issue\nusage: kelvo issue create --title S [--body "
             "S|--body-file F --label L --assignee A --milestone M]\ncontract: kelvo --skill\n",
             "");
  expect_run(run_kelvo(dir.path(), {"issue", "list", "-h"}), 0,
             "kelvo issue list: filter\nusage: kelvo issue list [--label L] [--assignee A] "
             "[--state S] [--milestone M] [--search Q]\ncontract: kelvo --skill\n",
             "");
  const std::pair<std::string, std::string> simple[] = {
      {"view", "kelvo issue view: show\nusage: kelvo issue view <id>\n"},
      {"comment",
       "kelvo issue comment: add\nusage: kelvo issue comment <id> [--body B|--body-file F] "
       "[--author A]\n"},
      {"close", "kelvo issue close: shut\nusage: kelvo issue close <id>\n"},
      {"reopen", "kelvo issue reopen: open\nusage: kelvo issue reopen <id>\n"},
      {"assign",
       "kelvo issue assign: owner\nusage: kelvo issue assign <id> --assignee A [--remove]\n"},
      {"label", "kelvo issue label: tag\nusage: kelvo issue label <id> --label L [--remove]\n"},
  };
  for (const auto& [verb, text] : simple) {
    expect_run(run_kelvo(dir.path(), {"issue", verb, "--help"}), 0,
               text + "contract: kelvo --skill\n", "");
  }
  auto frob = run_kelvo(dir.path(), {"issue", "frobnicate", "--help"});
  EXPECT_EQ(frob.code, 0);
  EXPECT_EQ(frob.out.rfind("kelvo issue: issues\n", 0), 0u) << frob.out;
}

}  // namespace
}  // namespace kelvo::e2e
