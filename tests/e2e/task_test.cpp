// task create, list, move and done as a user meets them: the task file line by line, the
// kanban listing, the JSON views and the errors that leave task files as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::string kIssue = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
const std::string kIdA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kIdB = "bbbbbbbb-bbbb-4bbb-9bbb-bbbbbbbbbbbb";
const std::string kIdC = "cccccccc-cccc-4ccc-accc-cccccccccccc";

// YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ
bool is_stamp(const std::string& s) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddddddddZ";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// Runs a command that prints one task view and returns it parsed.
json run_view(const TempDir& dir, const std::vector<std::string>& args) {
  RunResult r = run_kelvo(dir.path(), args);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  return json::parse(r.out);
}

std::string task_file(const TempDir& dir, const std::string& id) {
  return dir.read(".brelt/tasks/" + id + ".md");
}

std::string hand_task(const std::string& id, const std::string& status, const std::string& created,
                      const std::string& title = "T") {
  return "---\nid: " + id + "\ntitle: " + title + "\nstatus: " + status + "\ncreated: " + created +
         "\n---\n";
}

TEST(Task, CreateWritesTheFileLineByLine) {
  TempDir dir;
  json v = run_view(
      dir, {"task", "create", "--title", " x ", "--body", "line", "--issue", " " + kIssue + "\n"});
  const std::string id = v["id"];
  const std::string created = v["createdAt"];
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(is_stamp(created)) << created;
  EXPECT_EQ(v.dump(), json({{"id", id},
                            {"status", "todo"},
                            {"title", " x "},
                            {"body", "line\n"},
                            {"createdAt", created},
                            {"issue", kIssue}})
                          .dump());
  EXPECT_EQ(task_file(dir, id), "---\nid: " + id + "\ntitle: \" x \"\nstatus: todo\nissue: " +
                                    kIssue + "\ncreated: " + created + "\n---\nline\n");

  // Done at once: created, updated and closed are one timestamp; no issue key without a link.
  json d = run_view(
      dir, {"task", "create", "--column", "done", "--title", "Ship it", "--body", "two\nlines\n"});
  const std::string did = d["id"];
  const std::string dc = d["createdAt"];
  EXPECT_EQ(d.dump(), json({{"id", did},
                            {"status", "done"},
                            {"title", "Ship it"},
                            {"body", "two\nlines\n"},
                            {"createdAt", dc}})
                          .dump());
  EXPECT_EQ(task_file(dir, did), "---\nid: " + did + "\ntitle: \"Ship it\"\nstatus: done\n" +
                                     "created: " + dc + "\nupdated: " + dc + "\nclosed: " + dc +
                                     "\n---\ntwo\nlines\n");
  EXPECT_LT(created, dc);

  // No body: the file ends with the closing fence. The output is JSON without --json, and
  // --jq filters it.
  RunResult r = run_kelvo(dir.path(), {"task", "create", "--title", "true", "--column", " blocked ",
                                       "--jq", ".status,.title,.body"});
  expect_run(r, 0, "\"blocked\"\n\"true\"\n\"\"\n", "", "create --jq");
  json e = run_view(dir, {"task", "create", "--title", "e", "--body", ""});
  const std::string eid = e["id"];
  EXPECT_EQ(task_file(dir, eid), "---\nid: " + eid + "\ntitle: e\nstatus: todo\ncreated: " +
                                     std::string(e["createdAt"]) + "\n---\n");
}

TEST(Task, UsageErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"task"}, "kelvo task <create|list|move|done>"},
      {{"task", "frob"}, "kelvo task <create|list|move|done>"},
      {{"task", ""}, "kelvo task <create|list|move|done>"},
      {{"task", "create"}, "kelvo task create --title T"},
      {{"task", "create", "--title", "  \r\n "}, "kelvo task create --title T"},
      {{"task", "create", "--title", "T", "extra"}, "kelvo task create --title T"},
      {{"task", "create", "--title", "T", "--issue", "nope"}, "kelvo task create --issue UUID"},
      {{"task", "create", "--title", "T", "--issue", "5F0C1D2E-3A4B-4C5D-8E6F-7A8B9C0D1E2F"},
       "kelvo task create --issue UUID"},
      {{"task", "create", "--title", "T", "--column", ""},
       "kelvo task create --column todo|doing|blocked|done"},
      {{"task", "create", "--title", "T", "--column", "Done"},
       "kelvo task create --column todo|doing|blocked|done"},
      // The title is checked first, then the link, then the column.
      {{"task", "create", "--issue", "x", "--column", "x"}, "kelvo task create --title T"},
      {{"task", "create", "--title", "T", "--issue", "x", "--column", "x"},
       "kelvo task create --issue UUID"},
      {{"task", "create", "--title", "T", "--assignee", "ann"}, "unknown flag: --assignee"},
      {{"task", "move", kIdA}, "kelvo task move <id> <col>"},
      {{"task", "move", kIdA, "done", "x"}, "kelvo task move <id> <col>"},
      {{"task", "move", "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA", "done"}, "kelvo task move <id>"},
      {{"task", "move", "aaaaaaaaaaaa-4aaa-8aaa-aaaaaaaaaaaa", "done"}, "kelvo task move <id>"},
      {{"task", "move", kIdA, "review"}, "kelvo task move <id> todo|doing|blocked|done"},
      {{"task", "done"}, "kelvo task done <id>"},
      {{"task", "done", kIdA, kIdB}, "kelvo task done <id>"},
      {{"task", "done", "#1"}, "kelvo task done <id>"},
      {{"task", "list", "all"}, "kelvo task list"},
  };
  for (const auto& c : cases) expect_kelvo(dir.path(), c.args, 2, "", "usage: " + c.err + "\n");
  EXPECT_FALSE(dir.exists(".brelt"));
}

TEST(Task, MoveAndDoneRewriteTheFile) {
  TempDir dir;
  json v = run_view(
      dir, {"task", "create", "--title", "Fix it", "--issue", kIssue, "--body", "keep\n\n  me"});
  const std::string id = v["id"];
  const std::string created = v["createdAt"];
  const std::string head = "---\nid: " + id + "\ntitle: \"Fix it\"\n";
  const std::string link = "issue: " + kIssue + "\ncreated: " + created + "\n";

  json m = run_view(dir, {"task", "move", "  " + id + " ", " doing\n"});
  EXPECT_EQ(m["createdAt"], created);
  EXPECT_EQ(m["status"], "doing");
  EXPECT_EQ(m["issue"], kIssue);
  std::string file = task_file(dir, id);
  const std::string updated1 = line_value(file, "updated");
  ASSERT_TRUE(is_stamp(updated1)) << file;
  EXPECT_EQ(file,
            head + "status: doing\n" + link + "updated: " + updated1 + "\n---\nkeep\n\n  me\n");

  json d = run_view(dir, {"task", "done", id});
  EXPECT_EQ(d["status"], "done");
  file = task_file(dir, id);
  const std::string done1 = line_value(file, "updated");
  ASSERT_TRUE(is_stamp(done1)) << file;
  EXPECT_LT(updated1, done1);
  EXPECT_EQ(file, head + "status: done\n" + link + "updated: " + done1 + "\nclosed: " + done1 +
                      "\n---\nkeep\n\n  me\n");

  // Moving out of done keeps the closed time.
  run_view(dir, {"task", "move", id, "todo"});
  file = task_file(dir, id);
  const std::string updated2 = line_value(file, "updated");
  ASSERT_TRUE(is_stamp(updated2)) << file;
  EXPECT_EQ(file, head + "status: todo\n" + link + "updated: " + updated2 + "\nclosed: " + done1 +
                      "\n---\nkeep\n\n  me\n");

  // Done again sets both times anew; moving into done sets no closed time of its own.
  run_view(dir, {"task", "done", id});
  file = task_file(dir, id);
  const std::string done2 = line_value(file, "closed");
  ASSERT_TRUE(is_stamp(done2)) << file;
  EXPECT_LT(updated2, done2);
  EXPECT_EQ(file, head + "status: done\n" + link + "updated: " + done2 + "\nclosed: " + done2 +
                      "\n---\nkeep\n\n  me\n");
  json t = run_view(dir, {"task", "create", "--title", "t"});
  const std::string tid = t["id"];
  run_view(dir, {"task", "move", tid, "done"});
  EXPECT_EQ(task_file(dir, tid).find("closed:"), std::string::npos);
}

TEST(Task, LoadErrorsLeaveFilesAlone) {
  TempDir dir;
  const std::string ts = "2024-01-01T00:00:00Z";
  struct Case {
    std::string id;
    std::string text;
    std::string err;
  };
  const std::vector<Case> cases = {
      {kIdA, hand_task(kIdB, "todo", ts), "error: task " + kIdA + ": id mismatch\n"},
      {kIdB, "---\nid: " + kIdB + "\ntitle: caf\xE9\n---\n", "error: task: not utf-8\n"},
      {kIdC, hand_task(kIdC, "review", ts), "error: " + kIdC + ".md: bad value in `status`\n"},
      {"dddddddd-dddd-4ddd-8ddd-dddddddddddd",
       "---\nid: dddddddd-dddd-4ddd-8ddd-dddddddddddd\nstatus: todo\ncreated: " + ts + "\n---\n",
       "error: dddddddd-dddd-4ddd-8ddd-dddddddddddd.md: missing field `title`\n"},
      {"eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee", "no front matter\n",
       "error: eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee.md: missing --- frontmatter\n"},
      {"ffffffff-ffff-4fff-8fff-ffffffffffff",
       hand_task("ffffffff-ffff-4fff-8fff-ffffffffffff", "todo", "yesterday"),
       "error: ffffffff-ffff-4fff-8fff-ffffffffffff.md: bad value in `created`\n"},
  };
  for (const auto& c : cases) dir.write(".brelt/tasks/" + c.id + ".md", c.text);
  for (const auto& c : cases) {
    expect_run(run_kelvo(dir.path(), {"task", "move", c.id, "doing"}), 1, "", c.err,
               "move " + c.id);
    expect_run(run_kelvo(dir.path(), {"task", "done", c.id}), 1, "", c.err, "done " + c.id);
    EXPECT_EQ(task_file(dir, c.id), c.text);
  }
  const std::string missing = "12345678-1234-4234-8234-123456789abc";
  expect_run(run_kelvo(dir.path(), {"task", "done", missing}), 1, "",
             "error: task " + missing + ": not found\n", "missing");
  // None of them loads, so the list is empty.
  expect_run(run_kelvo(dir.path(), {"task", "list"}), 0, "", "", "list");
  expect_run(run_kelvo(dir.path(), {"task", "list", "--json"}), 0, "[]\n", "", "list --json");
  EXPECT_FALSE(dir.exists(".brelt/tasks/" + missing + ".md"));
}

TEST(Task, WarningsAndIssueLinks) {
  TempDir dir;
  const std::string ts = "2024-01-01T00:00:00Z";
  // An unknown key warns; the issue key does not.
  dir.write(".brelt/tasks/" + kIdA + ".md", "---\nid: " + kIdA +
                                                "\ntitle: T\nstatus: todo\nissue: " + kIssue +
                                                "\nx: 1\nschema: v0\ncreated: " + ts + "\n---\n");
  RunResult r = run_kelvo(dir.path(), {"task", "move", kIdA, "blocked", "--jq", ".issue"});
  expect_run(r, 0, "\"" + kIssue + "\"\n",
             "warning: " + kIdA + ".md: unknown field `x`\nwarning: " + kIdA +
                 ".md: older schema `v0`, continuing\n",
             "warnings");
  // A foreign id still prints the warnings it met before the mismatch.
  dir.write(".brelt/tasks/" + kIdB + ".md",
            "---\nid: " + kIdC + "\ntitle: T\nstatus: todo\ny: 2\ncreated: " + ts + "\n---\n");
  expect_run(run_kelvo(dir.path(), {"task", "done", kIdB}), 1, "",
             "warning: " + kIdB + ".md: unknown field `y`\nerror: task " + kIdB + ": id mismatch\n",
             "mismatch warns first");

  // A hand-written link that is no id keeps its text; where the bare text would end the line's
  // YAML early (": ", " #", a bracket) it is written quoted, so the file still loads.
  for (const std::string link : {"see: 12", "#12", "[x", "PROJ-7"}) {
    const std::string quoted = link == "PROJ-7" ? link : "\"" + link + "\"";
    dir.write(".brelt/tasks/" + kIdC + ".md", "---\nid: " + kIdC +
                                                  "\ntitle: T\nstatus: todo\nissue: \"" + link +
                                                  "\"\ncreated: " + ts + "\n---\n");
    json v = run_view(dir, {"task", "move", kIdC, "doing"});
    EXPECT_EQ(v["issue"], link);
    EXPECT_NE(task_file(dir, kIdC).find("\nissue: " + quoted + "\n"), std::string::npos) << link;
    json again = run_view(dir, {"task", "done", kIdC});
    EXPECT_EQ(again["issue"], link);
  }

  // Links that name nothing are dropped by the next rewrite.
  for (const std::string link : {"null", "~", "\"\"", "", "\" \""}) {
    dir.write(".brelt/tasks/" + kIdC + ".md", "---\nid: " + kIdC +
                                                  "\ntitle: T\nstatus: todo\nissue: " + link +
                                                  "\ncreated: " + ts + "\n---\n");
    json v = run_view(dir, {"task", "move", kIdC, "doing"});
    EXPECT_FALSE(v.contains("issue")) << link;
    EXPECT_EQ(task_file(dir, kIdC).find("issue"), std::string::npos) << link;
  }
}

TEST(Task, ListKanban) {
  TempDir dir;
  expect_run(run_kelvo(dir.path(), {"task", "list"}), 0, "", "", "no tasks");
  expect_run(run_kelvo(dir.path(), {"task", "list", "--json", "--jq", "length"}), 0, "0\n", "",
             "no tasks jq");
  const std::string t1 = "2024-01-01T00:00:00Z";
  const std::string t2 = "2024-01-02T00:00:00.5Z";
  // Only done tasks: the other headers still print. Same created time: by id.
  dir.write(".brelt/tasks/" + kIdB + ".md", hand_task(kIdB, "done", t1, "Second"));
  dir.write(".brelt/tasks/" + kIdA + ".md", hand_task(kIdA, "done", t1, "First"));
  expect_run(run_kelvo(dir.path(), {"task", "list"}), 0,
             "todo:\ndoing:\nblocked:\ndone:\n  " + kIdA + "  First\n  " + kIdB + "  Second\n", "",
             "done only");
  dir.write(".brelt/tasks/" + kIdC + ".md",
            hand_task(kIdC, "doing", t2, "\"Third: quoted\"") + "body\n");
  dir.write(".brelt/tasks/dddddddd-dddd-4ddd-8ddd-dddddddddddd.md",
            hand_task("dddddddd-dddd-4ddd-8ddd-dddddddddddd", "todo", t2, "Fourth"));
  // Entries that are no task files are ignored.
  dir.write(".brelt/tasks/notes.md", hand_task(kIdA, "todo", t1));
  dir.write(".brelt/tasks/" + kIssue + ".md/x", "");
  dir.write(".brelt/tasks/" + kIssue + ".txt", hand_task(kIssue, "todo", t1));
  dir.write(".brelt/tasks/EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE.md",
            hand_task("EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE", "todo", t1));
  fs::create_symlink(kIdA + ".md",
                     dir.path() / ".brelt/tasks/ffffffff-ffff-4fff-8fff-ffffffffffff.md");
  expect_run(run_kelvo(dir.path(), {"task", "list"}), 0,
             "todo:\n  dddddddd-dddd-4ddd-8ddd-dddddddddddd  Fourth\ndoing:\n  " + kIdC +
                 "  Third: quoted\nblocked:\ndone:\n  " + kIdA + "  First\n  " + kIdB +
                 "  Second\n",
             "", "all columns");
  const std::string a =
      "{\"id\":\"" + kIdA +
      "\",\"status\":\"done\",\"title\":\"First\",\"body\":\"\",\"createdAt\":\"" + t1 + "\"}\n";
  const std::string b =
      "{\"id\":\"" + kIdB +
      "\",\"status\":\"done\",\"title\":\"Second\",\"body\":\"\",\"createdAt\":\"" + t1 + "\"}\n";
  const std::string c = "{\"id\":\"" + kIdC +
                        "\",\"status\":\"doing\",\"title\":\"Third: quoted\",\"body\":\"body\\n\","
                        "\"createdAt\":\"" +
                        t2 + "\"}\n";
  const std::string d =
      "{\"id\":\"dddddddd-dddd-4ddd-8ddd-dddddddddddd\",\"status\":\"todo\",\"title\":\"Fourth\","
      "\"body\":\"\",\"createdAt\":\"" +
      t2 + "\"}\n";
  expect_run(run_kelvo(dir.path(), {"task", "list", "--json"}), 0, a + b + c + d, "", "json");
  // jq runs once per task: each run sees a single object and no further input.
  expect_run(run_kelvo(dir.path(), {"task", "list", "--json", "--jq", "[inputs]|length"}), 0,
             "0\n0\n0\n0\n", "", "jq per task");
  // --jq without --json changes nothing.
  RunResult text = run_kelvo(dir.path(), {"task", "list", "--jq", ".id"});
  EXPECT_EQ(text.out.substr(0, 6), "todo:\n");
}

TEST(Task, HandEditedFileRoundTrip) {
  TempDir dir;
  const std::string original =
      "---  \r\n"
      "# written by hand\n"
      "id: \"" +
      kIdA +
      "\"\n"
      "title: 'Fix: the \"thing\"'   # why not\n"
      "status: todo\n"
      "assignee: \"ann b\"\n"
      "issue: \"" +
      kIssue +
      "\"\n"
      "created: 2024-01-01T00:00:00Z\n"
      "tags: [a, {b: c}]\n"
      "---\n"
      "Body without final line break";
  dir.write(".brelt/tasks/" + kIdA + ".md", original);
  RunResult r = run_kelvo(dir.path(), {"task", "move", kIdA, "doing"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "warning: " + kIdA + ".md: unknown field `tags`\n");
  std::string file = task_file(dir, kIdA);
  const std::string updated = line_value(file, "updated");
  ASSERT_TRUE(is_stamp(updated)) << file;
  EXPECT_EQ(file, "---\nid: " + kIdA +
                      "\ntitle: \"Fix: the \\\"thing\\\"\"\nstatus: doing\nissue: " + kIssue +
                      "\nassignee: \"ann b\"\ncreated: 2024-01-01T00:00:00Z\nupdated: " + updated +
                      "\n---\nBody without final line break");
  // The rewritten file loads as the same task, without warnings.
  json v = run_view(dir, {"task", "done", kIdA});
  EXPECT_EQ(v["title"], "Fix: the \"thing\"");
  EXPECT_EQ(v["issue"], kIssue);
  EXPECT_EQ(v["body"], "Body without final line break");
}

// A link written by hand survives any number of rewrites as the same text, and each rewrite
// leaves a file that loads.
TEST(Task, HandEditedLinkSurvivesRewrites) {
  struct Case {
    std::string line;       // the issue line as written by hand
    std::string link;       // the link every view shows
    std::string rewritten;  // the issue line after a rewrite
  };
  const std::vector<Case> cases = {
      {"issue: \"a: b\"", "a: b", "issue: \"a: b\""},
      {"issue: \"x #y\"", "x #y", "issue: \"x #y\""},
      {"issue: \"a\tb\"", "a\tb", "issue: a\tb"},
      {"issue: ticket-7", "ticket-7", "issue: ticket-7"},
      {"issue: a\\tb", "a\\tb", "issue: a\\tb"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write(".brelt/tasks/" + kIdA + ".md", "---\nid: " + kIdA + "\ntitle: T\nstatus: todo\n" +
                                                  c.line +
                                                  "\ncreated: 2024-01-01T00:00:00Z\n---\n");
    for (const char* column : {"doing", "blocked"}) {
      json v = run_view(dir, {"task", "move", kIdA, column});
      EXPECT_EQ(v["issue"], c.link) << c.line << " -> " << column;
      const std::string file = task_file(dir, kIdA);
      EXPECT_NE(file.find("\n" + c.rewritten + "\n"), std::string::npos) << c.line << "\n" << file;
    }
  }
}

// A long list is loaded on several threads, yet its warnings come in id order, as loading
// one file after the other prints them, and the files that fail are skipped, a mismatch after
// its warnings.
TEST(Task, LongListWarnsInIdOrder) {
  TempDir dir;
  char id[40];
  std::string want_todo, want_err;
  for (int i = 0; i < 600; ++i) {
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
    std::string text = hand_task(id, "todo", "2024-01-01T00:00:00Z", "T" + std::to_string(i));
    const std::string label = std::string(id) + ".md";
    if (i % 97 == 5) {
      // Another id: the warning is printed, the task skipped.
      text = "---\nid: " + std::string(kIdA) + "\nnote: x\ntitle: M\nstatus: todo\n" +
             "created: 2024-01-01T00:00:00Z\n---\n";
      want_err += "warning: " + label + ": unknown field `note`\n";
    } else if (i % 89 == 7) {
      text = "---\nid: [\n---\n";  // skipped without a word
    } else if (i % 13 == 0) {
      text.insert(4, "extra" + std::to_string(i) + ": 1\nschema: v0\n");
      want_err += "warning: " + label + ": unknown field `extra" + std::to_string(i) + "`\n";
      want_err += "warning: " + label + ": older schema `v0`, continuing\n";
      want_todo += "  " + std::string(id) + "  T" + std::to_string(i) + "\n";
    } else {
      want_todo += "  " + std::string(id) + "  T" + std::to_string(i) + "\n";
    }
    dir.write(".brelt/tasks/" + label, text);
  }
  for (int round = 0; round < 3; ++round) {
    expect_run(run_kelvo(dir.path(), {"task", "list"}), 0,
               "todo:\n" + want_todo + "doing:\nblocked:\ndone:\n", want_err, "long list");
  }
}

}  // namespace
}  // namespace kelvo::e2e
