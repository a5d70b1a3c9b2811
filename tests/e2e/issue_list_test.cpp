// issue list as a user meets it: the table and JSON lines, numbering over all issues, the
// filters, hand-written front matter read like written front matter, and failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

// Ids that sort in creation order, so that the expected numbers are easy to read.
std::string id_of(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08d-0000-4000-8000-%012d", n, n);
  return buf;
}
std::string ts_of(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-02-03T04:%02d:%02d.%09dZ", n / 60, n % 60, n);
  return buf;
}

struct Fixture {
  int n;
  std::string title;
  std::string state = "open";
  std::string labels = "[]";
  std::string assignees = "[]";
  std::string milestone = "null";
  std::string body;
  std::string extra;
};

Fixture fix(int n, std::string title, std::string state = "open", std::string labels = "[]",
            std::string assignees = "[]", std::string milestone = "null", std::string body = "",
            std::string extra = "") {
  return Fixture{n,
                 std::move(title),
                 std::move(state),
                 std::move(labels),
                 std::move(assignees),
                 std::move(milestone),
                 std::move(body),
                 std::move(extra)};
}

void write_issue(const TempDir& dir, const Fixture& f) {
  dir.write(".brelt/issues/" + id_of(f.n) + "/issue.md",
            "---\nid: " + id_of(f.n) + "\ntitle: " + f.title + "\nstate: " + f.state +
                "\nlabels: " + f.labels + "\nassignees: " + f.assignees +
                "\nmilestone: " + f.milestone + "\ncreated: " + ts_of(f.n) + "\nupdated: null\n" +
                f.extra + "---\n" + f.body);
}

std::string list(const TempDir& dir, std::vector<std::string> args, int code = 0,
                 const std::string& err = "") {
  args.insert(args.begin(), {"issue", "list"});
  auto r = run_kelvo(dir.path(), args);
  EXPECT_EQ(r.code, code);
  EXPECT_EQ(r.err, err);
  return r.out;
}

void sample(const TempDir& dir) {
  write_issue(dir,
              fix(1, "Parser crash", "open", "[bug, ui]", "[ann]", "beta", "Stack TRACE here\n"));
  write_issue(dir, fix(2, "Old idea", "archived", "[bug]"));
  write_issue(dir, fix(3, "Docs", "closed", "[]", "[bob]", "beta"));
  write_issue(dir, fix(4, "Ünïcode Title", "in-progress", "[ui]", "[ann, bob]", "null", "body\n"));
  write_issue(dir, fix(5, "Edited", "open", "[]", "[]", "null"));
}

TEST(IssueList, TableNumbersAndFilters) {
  TempDir dir;
  sample(dir);
  EXPECT_EQ(list(dir, {}),
            "#1  open         Parser crash     bug,ui @beta\n"
            "#3  closed       Docs             @beta\n"
            "#4  in-progress  Ünïcode Title    ui\n"
            "#5  open         Edited\n");
  EXPECT_EQ(list(dir, {"--state", "archived"}), "#2  archived  Old idea  bug\n");
  EXPECT_EQ(list(dir, {"--state", "in-progress"}), "#4  in-progress  Ünïcode Title    ui\n");
  EXPECT_EQ(list(dir, {"--label", "bug", "--label", "ui"}),
            "#1  open  Parser crash  bug,ui @beta\n");
  EXPECT_EQ(list(dir, {"--label", "bug"}), "#1  open  Parser crash  bug,ui @beta\n");
  EXPECT_EQ(list(dir, {"--assignee", "bob"}),
            "#3  closed       Docs             @beta\n#4  in-progress  Ünïcode Title    ui\n");
  EXPECT_EQ(list(dir, {"--milestone", "beta", "--assignee", "ann"}),
            "#1  open  Parser crash  bug,ui @beta\n");
  EXPECT_EQ(list(dir, {"--milestone", "null"}), "");
  EXPECT_EQ(list(dir, {"--search", "STACK trace"}), "#1  open  Parser crash  bug,ui @beta\n");
  EXPECT_EQ(list(dir, {"--search", "ÜNÏCODE"}), "#4  in-progress  Ünïcode Title    ui\n");
  EXPECT_EQ(list(dir, {"--search", "title\nbo"}), "#4  in-progress  Ünïcode Title    ui\n");
  EXPECT_EQ(list(dir, {"--search", ""}), list(dir, {}));
  EXPECT_EQ(list(dir, {"--label", "nope"}), "");
  EXPECT_EQ(list(dir, {"--label", "nope", "--json"}), "[]\n");
  // --jq without --json changes nothing.
  EXPECT_EQ(list(dir, {"--jq", ".title", "--state", "closed"}), "#3  closed  Docs  @beta\n");
}

TEST(IssueList, JsonLinesAndJq) {
  TempDir dir;
  sample(dir);
  EXPECT_EQ(list(dir, {"--json", "--assignee", "bob"}),
            "{\"number\":3,\"title\":\"Docs\",\"state\":\"closed\",\"labels\":[],\"assignees\":["
            "\"bob\"],\"milestone\":\"beta\",\"body\":\"\",\"createdAt\":\"" +
                ts_of(3) +
                "\",\"comments\":0}\n"
                "{\"number\":4,\"title\":\"Ünïcode Title\",\"state\":\"in-progress\",\"labels\":["
                "\"ui\"],\"assignees\":[\"ann\",\"bob\"],\"milestone\":null,\"body\":\"body\\n\","
                "\"createdAt\":\"" +
                ts_of(4) + "\",\"comments\":0}\n");
  // jq runs once per issue: a filter that counts its inputs prints 1 per line.
  EXPECT_EQ(list(dir, {"--json", "--jq", "[inputs] | length + 1"}), "1\n1\n1\n1\n");
  EXPECT_EQ(list(dir, {"--json", "--jq", ".number"}), "1\n3\n4\n5\n");
  TempDir empty;
  EXPECT_EQ(list(empty, {}), "");
  EXPECT_EQ(list(empty, {"--json"}), "[]\n");
  EXPECT_EQ(list(empty, {"--json", "--jq", "length"}), "0\n");
}

TEST(IssueList, HandWrittenFrontMatterReadsLikeThePlainForm) {
  TempDir plain, odd;
  for (int n = 1; n <= 4; ++n) {
    write_issue(plain, fix(n, "Title " + std::to_string(n), "open", "[bug, ui]", "[ann]", "m"));
  }
  const std::string id1 = id_of(1), id2 = id_of(2), id3 = id_of(3), id4 = id_of(4);
  auto put = [&](const std::string& id, const std::string& fm) {
    odd.write(".brelt/issues/" + id + "/issue.md", "---\n" + fm + "---\n");
  };
  put(id1, "id: " + id1 +
               "\ntitle:\tTitle 1\nstate: open\nlabels: [bug,\tui]\nassignees: [ann]\n"
               "milestone: m\ncreated: " +
               ts_of(1) + "\n");
  put(id2, "# a comment\nid: " + id2 +
               "  # the id\ntitle: Title 2\nstate: open\nlabels:\n"
               "- bug\n- ui\nassignees:\n  - ann\nmilestone: m\ncreated: " +
               ts_of(2) + "\n");
  put(id3, "id: '" + id3 +
               "'\ntitle: \"Title 3\"\nstate: open\nlabels: ['bug', \"ui\"]\n"
               "assignees: [ 'ann' ]\nmilestone: 'm'\ncreated: \"" +
               ts_of(3) + "\"\nupdated: ~\n");
  put(id4, "id: " + id4 +
               "\r\ntitle: Title 4\r\nstate: open\r\nlabels: [bug, ui]\r\n"
               "assignees: [ann]\r\nmilestone: m\r\ncreated: " +
               ts_of(4) + "\r\n");
  EXPECT_EQ(list(odd, {}), list(plain, {}));
  EXPECT_EQ(list(odd, {"--json"}), list(plain, {"--json"}));
  EXPECT_EQ(list(odd, {}),
            "#1  open  Title 1  bug,ui @m\n#2  open  Title 2  bug,ui @m\n"
            "#3  open  Title 3  bug,ui @m\n#4  open  Title 4  bug,ui @m\n");
}

TEST(IssueList, WhatIsListedAndWhatFails) {
  TempDir dir;
  sample(dir);
  // Not an id, a file named like an id, a link: ignored.
  dir.write(".brelt/issues/notes/issue.md", "whatever");
  dir.write(".brelt/issues/" + id_of(9), "a file");
  fs::create_directory_symlink(dir.path() / ".brelt/issues" / id_of(1),
                               dir.path() / ".brelt/issues" / id_of(8));
  const std::string all = list(dir, {});
  EXPECT_EQ(all.substr(0, 4), "#1  ");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 4);

  // Comments are counted; a broken one fails the whole list.
  dir.write(".brelt/issues/" + id_of(3) + "/comments/c.md",
            "---\nid: 11111111-1111-4111-8111-111111111111\nauthor: a\ncreated: " + ts_of(9) +
                "\n---\nhi\n");
  EXPECT_EQ(list(dir, {"--json", "--jq", ".comments", "--state", "closed"}), "1\n");
  dir.write(".brelt/issues/" + id_of(2) + "/comments/bad.md", "---\nid: x\n---\n");
  EXPECT_EQ(list(dir, {}, 1, "error: bad.md: missing field `created`\n"), "");
  fs::remove(dir.path() / ".brelt/issues" / id_of(2) / "comments/bad.md");

  // A directory named by an id without issue.md.
  fs::create_directories(dir.path() / ".brelt/issues" / id_of(7));
  EXPECT_EQ(list(dir, {}, 1, "error: issue " + id_of(7) + ": not found\n"), "");
  fs::remove(dir.path() / ".brelt/issues" / id_of(7));

  dir.write(".brelt/issues/" + id_of(5) + "/issue.md", "no front matter");
  EXPECT_EQ(list(dir, {}, 1, "error: issue.md: missing --- frontmatter\n"), "");
  dir.write(".brelt/issues/" + id_of(5) + "/issue.md", std::string(262145, 'x'));
  EXPECT_EQ(list(dir, {}, 1, "error: issue.md: file over 256 KiB cap\n"), "");
  dir.write(".brelt/issues/" + id_of(5) + "/issue.md", "---\nid: a\n\xff---\n");
  EXPECT_EQ(list(dir, {}, 1, "error: issue.md: not utf-8\n"), "");

  const std::string list_usage =
      "kelvo issue list [--label L] [--assignee A] [--state S] [--milestone M] [--search Q]";
  EXPECT_EQ(list(dir, {"extra"}, 2, "usage: " + list_usage + " (try: kelvo issue list --help)\n"),
            "");
  EXPECT_EQ(list(dir, {"--state", "Open"}, 2,
                 "usage: kelvo issue list --state open|closed|in-progress|archived (try: kelvo "
                 "issue list --help)\n"),
            "");
}

// Enough issues for every worker to get a chunk; warnings arrive whole, one line each.
TEST(IssueList, ManyIssuesOnAllWorkers) {
  TempDir dir;
  const int n = 203;
  std::string want;
  for (int i = 1; i <= n; ++i) {
    Fixture f = fix(i, "Issue " + std::to_string(i));
    if (i % 3 == 0) f.extra = "custom_" + std::string(200, 'k') + "_" + std::to_string(i) + ": 1\n";
    write_issue(dir, f);
    want += "#" + std::to_string(i) +
            std::string(i < 10    ? 2
                        : i < 100 ? 1
                                  : 0,
                        ' ') +
            "  open  Issue " + std::to_string(i) + "\n";
  }
  auto r = run_kelvo(dir.path(), {"issue", "list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, want);
  const auto err_lines = lines_of(r.err);
  const std::set<std::string> lines(err_lines.begin(), err_lines.end());
  std::set<std::string> expected;
  for (int i = 3; i <= n; i += 3) {
    expected.insert("warning: issue.md: unknown field `custom_" + std::string(200, 'k') + "_" +
                    std::to_string(i) + "`");
  }
  EXPECT_EQ(lines, expected);
}

// A JSON list long enough to be made in many pieces on several threads: every line once,
// in number order, numbered over the archived issues it leaves out.
TEST(IssueList, LongJsonListInNumberOrder) {
  TempDir dir;
  const int n = 1500;
  std::string want, numbers;
  for (int i = 1; i <= n; ++i) {
    const bool archived = i % 7 == 0;
    if (archived && i % 2 && i % 3 == 0) numbers += std::to_string(i) + "\n";
    const std::string title =
        i % 5 == 0 ? "'Quote \"" + std::to_string(i) + "\": x'" : "Issue " + std::to_string(i);
    write_issue(dir, fix(i, title, archived ? "archived" : "open", i % 2 ? "[a, b]" : "[]", "[]",
                         i % 3 ? "null" : "m1", "Line\tone\nTwo é " + std::to_string(i) + "\n"));
    if (archived) continue;
    const std::string shown =
        i % 5 == 0 ? "Quote \\\"" + std::to_string(i) + "\\\": x" : "Issue " + std::to_string(i);
    want += "{\"number\":" + std::to_string(i) + ",\"title\":\"" + shown +
            "\",\"state\":\"open\",\"labels\":" + (i % 2 ? "[\"a\",\"b\"]" : "[]") +
            ",\"assignees\":[],\"milestone\":" + (i % 3 ? "null" : "\"m1\"") +
            ",\"body\":\"Line\\tone\\nTwo é " + std::to_string(i) + "\\n\",\"createdAt\":\"" +
            ts_of(i) + "\",\"comments\":0}\n";
  }
  EXPECT_EQ(list(dir, {"--json"}), want);
  // jq once per issue, on each line of a short list among them.
  EXPECT_EQ(list(dir, {"--json", "--state", "archived", "--label", "a", "--milestone", "m1", "--jq",
                       ".number"}),
            numbers);
}

// Issues are loaded in batches while the directory is still being listed: a failure in any
// batch, not only the first, fails the whole list and the commands that number issues.
TEST(IssueList, FailureInAnyBatchFailsTheList) {
  TempDir dir;
  const int n = 1000;
  for (int i = 1; i <= n; ++i) write_issue(dir, fix(i, "T" + std::to_string(i)));
  const std::string all = list(dir, {});
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), n);
  EXPECT_EQ(all.substr(all.rfind("#1000")), "#1000  open  T1000\n");
  for (int k : {1, 300, 777, 1000}) {
    const fs::path comment = dir.path() / ".brelt/issues" / id_of(k) / "comments/bad.md";
    dir.write(fs::relative(comment, dir.path()), "---\nid: x\n---\n");
    EXPECT_EQ(list(dir, {}, 1, "error: bad.md: missing field `created`\n"), "") << k;
    fs::remove(comment);

    // A directory named by an id that lost its issue.md.
    const fs::path file = dir.path() / ".brelt/issues" / id_of(k) / "issue.md";
    const std::string kept = dir.read(fs::relative(file, dir.path()));
    fs::remove(file);
    const std::string missing = "error: issue " + id_of(k) + ": not found\n";
    EXPECT_EQ(list(dir, {}, 1, missing), "") << k;
    dir.write(fs::relative(file, dir.path()), kept);
  }
  EXPECT_EQ(list(dir, {}), all);
}

// With several broken files on different workers, the error is that of the first broken one
// in listing order, whichever worker meets its own first; the index that numbers issues for
// a reference answers the same way.
TEST(IssueList, FirstFailureInListingOrderDecides) {
  TempDir dir;
  const int n = 1000;
  for (int i = 1; i <= n; ++i) write_issue(dir, fix(i, "T" + std::to_string(i)));
  // The order in which the directory lists them.
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(dir.path() / ".brelt/issues")) {
    listed.push_back(e.path().filename().string());
  }
  ASSERT_EQ(listed.size(), static_cast<size_t>(n));
  const auto file = [&](size_t at) { return fs::path(".brelt/issues") / listed[at] / "issue.md"; };
  enum Fault { kMissing, kNotUtf8, kTooLarge };
  const auto message = [&](Fault f, size_t at) -> std::string {
    if (f == kMissing) return "error: issue " + listed[at] + ": not found\n";
    return f == kNotUtf8 ? "error: issue.md: not utf-8\n"
                         : "error: issue.md: file over 256 KiB cap\n";
  };
  const struct {
    Fault first;
    size_t first_at;
    Fault second;
    size_t second_at;
  } cases[] = {
      {kNotUtf8, 130, kTooLarge, 700},
      {kTooLarge, 130, kNotUtf8, 700},
      {kNotUtf8, 3, kTooLarge, 990},
      {kMissing, 5, kNotUtf8, 900},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<size_t, std::string>> kept;
    for (auto [f, at] : {std::pair{c.first, c.first_at}, std::pair{c.second, c.second_at}}) {
      kept.emplace_back(at, dir.read(file(at)));
      if (f == kMissing) fs::remove(dir.path() / file(at));
      if (f == kNotUtf8) dir.write(file(at), kept.back().second + "\xff\n");
      if (f == kTooLarge) dir.write(file(at), kept.back().second + std::string(262144, 'x'));
    }
    // Numbering passes over an issue without its file.
    const std::string view_err = message(c.first == kMissing ? c.second : c.first,
                                         c.first == kMissing ? c.second_at : c.first_at);
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(list(dir, {}, 1, message(c.first, c.first_at)), "") << c.first_at;
      auto r = run_kelvo(dir.path(), {"issue", "view", "1"});
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, view_err) << c.first_at;
    }
    for (const auto& [at, bytes] : kept) dir.write(file(at), bytes);
  }
}

}  // namespace
}  // namespace kelvo::e2e
