// label and milestone as a user meets them: the registry files as written, list, create and
// edit with their errors, and hand-edited registries read and rewritten without loss.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "harness.h"

namespace kelvo::e2e {
namespace {

struct Step {
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
};

void run_steps(const TempDir& dir, const std::vector<Step>& steps) {
  for (const auto& s : steps) expect_kelvo(dir.path(), s.args, s.code, s.out, s.err);
}

TEST(Label, EmptyRegistries) {
  for (const std::string text : {"", " \n\t\n", "[]", "\n\n[]\n\n", "~\n", "null # none yet\n"}) {
    TempDir dir;
    dir.write(".brelt/labels.md", text);
    dir.write(".brelt/milestones.md", text);
    run_steps(dir, {
                       {{"label", "list"}, 0, "", ""},
                       {{"label", "list", "--json"}, 0, "[]\n", ""},
                       {{"label", "list", "--json", "--jq", "length"}, 0, "0\n", ""},
                       {{"milestone", "list"}, 0, "", ""},
                       {{"milestone", "list", "--json"}, 0, "[]\n", ""},
                   });
  }
  TempDir none;
  run_steps(none,
            {{{"label", "list"}, 0, "", ""}, {{"milestone", "list", "--json"}, 0, "[]\n", ""}});
  EXPECT_FALSE(none.exists(".brelt"));
}

TEST(Label, CreateListEdit) {
  TempDir dir;
  run_steps(
      dir,
      {
          {{"label", "create", "c"}, 0, "c\n", ""},
          {{"label", "create", "--name", "a", "--color", "red", "--desc", "Alpha"}, 0, "a\n", ""},
          {{"label", "--json", "create", "b", "--description", "two words"},
           0,
           "{\"name\":\"b\",\"color\":null,\"description\":\"two words\"}\n",
           ""},
      });
  EXPECT_EQ(dir.read(".brelt/labels.md"),
            "- name: c\n"
            "- name: a\n"
            "  color: red\n"
            "  description: Alpha\n"
            "- name: b\n"
            "  description: \"two words\"\n");
  run_steps(dir,
            {
                {{"label", "list"}, 0, "a  red  Alpha\nb  -    two words\nc  -    \n", ""},
                {{"label", "list", "--json"},
                 0,
                 "{\"name\":\"a\",\"color\":\"red\",\"description\":\"Alpha\"}\n"
                 "{\"name\":\"b\",\"color\":null,\"description\":\"two words\"}\n"
                 "{\"name\":\"c\",\"color\":null,\"description\":null}\n",
                 ""},
                {{"label", "list", "--json", "--jq", ".name"}, 0, "\"a\"\n\"b\"\n\"c\"\n", ""},
                // jq gets the three objects as one stream.
                {{"label", "list", "--json", "--jq", "[inputs]|length"}, 0, "2\n", ""},
                {{"label", "list", "--jq", ".name"},
                 0,
                 "a  red  Alpha\nb  -    two words\nc  -    \n",
                 ""},
                {{"label", "edit", "a", "--color", ""}, 0, "a\n", ""},
                {{"label", "edit", "b", "--desc", ""}, 0, "b\n", ""},
                {{"label", "edit", "c", "--color", "#fff", "--jq", ".color", "--json"},
                 0,
                 "\"#fff\"\n",
                 ""},
                {{"label", "edit", "c", "--description", "", "--desc", "ignored"}, 0, "c\n", ""},
            });
  const std::string after =
      "- name: c\n"
      "  color: \"#fff\"\n"
      "- name: a\n"
      "  description: Alpha\n"
      "- name: b\n";
  EXPECT_EQ(dir.read(".brelt/labels.md"), after);
  // No option: the file is written again unchanged and the name printed.
  run_steps(dir, {{{"label", "edit", "--name", "a"}, 0, "a\n", ""}});
  EXPECT_EQ(dir.read(".brelt/labels.md"), after);
}

TEST(Label, NamesAndUsage) {
  TempDir dir;
  run_steps(
      dir,
      {
          {{"label"}, 2, "", "usage: label <list|create|edit>\n"},
          {{"label", "frob"}, 2, "", "usage: label <list|create|edit>\n"},
          {{"label", "List"}, 2, "", "usage: label <list|create|edit>\n"},
          {{"label", " list"}, 2, "", "usage: label <list|create|edit>\n"},
          {{"label", "create"}, 2, "", "usage: label create --name <name>\n"},
          {{"label", "create", "", "--name", ""}, 2, "", "usage: label create --name <name>\n"},
          {{"label", "edit"}, 2, "", "usage: label edit --name <name>\n"},
          {{"label", "edit", "x"}, 2, "", "usage: label x: not found\n"},
          {{"label", "create", "--bogus"}, 2, "", "usage: unknown flag: --bogus\n"},
          {{"milestone", "--json"}, 2, "", "usage: milestone <list|create|edit>\n"},
          {{"milestone", "create"}, 2, "", "usage: milestone create --name <name>\n"},
          {{"milestone", "edit", "m"}, 2, "", "usage: milestone m: not found\n"},
      });
  EXPECT_FALSE(dir.exists(".brelt/labels.md"));
  EXPECT_FALSE(dir.exists(".brelt/milestones.md"));
  run_steps(dir, {
                     // The flag wins over the word; an empty flag falls back to the word; words
                     // after the name are ignored; flags may stand before the verb.
                     {{"label", "create", "--name", "x", "y"}, 0, "x\n", ""},
                     {{"label", "create", "--name", "", "y", "z"}, 0, "y\n", ""},
                     {{"label", "--color", "", "create", "bug"}, 0, "bug\n", ""},
                     {{"label", "create", "bug"}, 2, "", "usage: label bug: exists\n"},
                     {{"label", "create", "Bug"}, 0, "Bug\n", ""},
                     {{"label", "create", "  bug"}, 0, "  bug\n", ""},
                     {{"label", "--json", "list", "--jq", ".name"},
                      0,
                      "\"  bug\"\n\"Bug\"\n\"bug\"\n\"x\"\n\"y\"\n",
                      ""},
                 });
  EXPECT_EQ(dir.read(".brelt/labels.md"),
            "- name: x\n- name: y\n- name: bug\n- name: Bug\n- name: \"  bug\"\n");
}

TEST(Label, ValuesThatNeedQuotes) {
  TempDir dir;
  const std::vector<std::string> names = {"true",      "1.5",         "a b",  "x: y",
                                          "~",         "-",           "",     "tab\there",
                                          "quo\"te\\", "caf\xC3\xA9", "0x1F", "bell\x07"};
  for (const auto& n : names) {
    if (n.empty()) continue;  // an empty name is no name
    RunResult r = run_kelvo(dir.path(), {"label", "create", "--name", n, "--color", n});
    EXPECT_EQ(r.code, 0) << n << r.err;
  }
  EXPECT_EQ(dir.read(".brelt/labels.md"),
            "- name: \"true\"\n  color: \"true\"\n"
            "- name: \"1.5\"\n  color: \"1.5\"\n"
            "- name: \"a b\"\n  color: \"a b\"\n"
            "- name: \"x: y\"\n  color: \"x: y\"\n"
            "- name: \"~\"\n  color: \"~\"\n"
            "- name: \"-\"\n  color: \"-\"\n"
            "- name: \"tab\\there\"\n  color: \"tab\\there\"\n"
            "- name: \"quo\\\"te\\\\\"\n  color: \"quo\\\"te\\\\\"\n"
            "- name: \"caf\xC3\xA9\"\n  color: \"caf\xC3\xA9\"\n"
            "- name: \"0x1F\"\n  color: \"0x1F\"\n"
            "- name: \"bell\\x07\"\n  color: \"bell\\x07\"\n");
  // Read back, each name and color is the text that was given.
  RunResult r = run_kelvo(dir.path(), {"label", "list", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"name\":\"-\",\"color\":\"-\",\"description\":null}\n"
            "{\"name\":\"0x1F\",\"color\":\"0x1F\",\"description\":null}\n"
            "{\"name\":\"1.5\",\"color\":\"1.5\",\"description\":null}\n"
            "{\"name\":\"a b\",\"color\":\"a b\",\"description\":null}\n"
            "{\"name\":\"bell\\u0007\",\"color\":\"bell\\u0007\",\"description\":null}\n"
            "{\"name\":\"caf\xC3\xA9\",\"color\":\"caf\xC3\xA9\",\"description\":null}\n"
            "{\"name\":\"quo\\\"te\\\\\",\"color\":\"quo\\\"te\\\\\",\"description\":null}\n"
            "{\"name\":\"tab\\there\",\"color\":\"tab\\there\",\"description\":null}\n"
            "{\"name\":\"true\",\"color\":\"true\",\"description\":null}\n"
            "{\"name\":\"x: y\",\"color\":\"x: y\",\"description\":null}\n"
            "{\"name\":\"~\",\"color\":\"~\",\"description\":null}\n");
  run_steps(dir, {{{"label", "edit", "x: y"}, 0, "x: y\n", ""}});
}

TEST(Milestone, CreateListEditAndState) {
  TempDir dir;
  run_steps(
      dir,
      {
          {{"milestone", "create", "v2", "--due", "2025-06-01", "--desc", "Second"}, 0, "v2\n", ""},
          {{"milestone", "create", "--json", "v1", "--state", "closed"},
           0,
           "{\"name\":\"v1\",\"state\":\"closed\",\"due\":null,\"description\":null}\n",
           ""},
          {{"milestone", "create", "v3", "--due", ""}, 0, "v3\n", ""},
          // The existence check comes before the state check.
          {{"milestone", "create", "v1", "--state", "done"},
           2,
           "",
           "usage: milestone v1: exists\n"},
          {{"milestone", "create", "v4", "--state", "done"},
           2,
           "",
           "usage: milestone --state <open|closed>\n"},
          {{"milestone", "create", "v4", "--state", "Open"},
           2,
           "",
           "usage: milestone --state <open|closed>\n"},
          {{"milestone", "edit", "v2", "--state", ""},
           2,
           "",
           "usage: milestone --state <open|closed>\n"},
      });
  const std::string file =
      "- name: v2\n"
      "  state: open\n"
      "  due: 2025-06-01\n"
      "  description: Second\n"
      "- name: v1\n"
      "  state: closed\n"
      "- name: v3\n"
      "  state: open\n";
  EXPECT_EQ(dir.read(".brelt/milestones.md"), file);
  run_steps(
      dir,
      {
          {{"milestone", "list"},
           0,
           "v1  closed  -           \nv2  open    2025-06-01  Second\nv3  open    -           \n",
           ""},
          {{"milestone", "list", "--json", "--jq", ".due"}, 0, "null\n\"2025-06-01\"\nnull\n", ""},
          {{"milestone", "edit", "v2", "--due", "", "--state", "closed", "--desc", "S"},
           0,
           "v2\n",
           ""},
          {{"milestone", "edit", "v1", "--state", "open", "--json"},
           0,
           "{\"name\":\"v1\",\"state\":\"open\",\"due\":null,\"description\":null}\n",
           ""},
      });
  EXPECT_EQ(dir.read(".brelt/milestones.md"),
            "- name: v2\n"
            "  state: closed\n"
            "  description: S\n"
            "- name: v1\n"
            "  state: open\n"
            "- name: v3\n"
            "  state: open\n");
}

TEST(Milestone, StoredStates) {
  TempDir dir;
  dir.write(".brelt/milestones.md", "- name: m\n- name: n\n  state: closed\n");
  run_steps(dir, {{{"milestone", "list"}, 0, "m  open    -  \nn  closed  -  \n", ""}});
  const std::string bad = "- name: m\n- name: p\n  state: paused\n";
  dir.write(".brelt/milestones.md", bad);
  const std::string err = "error: milestones.md: bad value in `state`\n";
  run_steps(dir, {
                     {{"milestone", "list"}, 1, "", err},
                     {{"milestone", "create", "q"}, 1, "", err},
                     {{"milestone", "edit", "m", "--state", "closed"}, 1, "", err},
                 });
  EXPECT_EQ(dir.read(".brelt/milestones.md"), bad);
}

TEST(Registry, LoadErrorsChangeNothing) {
  struct Case {
    std::string text;
    std::string err;
  };
  const std::string deep_flow = std::string(33, '[') + std::string(33, ']') + "\n";
  std::string aliases = "- &a {name: x}\n";
  for (int i = 0; i < 101; ++i) aliases += "- *a\n";
  const std::vector<Case> cases = {
      {"name: a\n", "invalid type: map, expected a sequence"},
      {"just text\n", "invalid type: string \"just text\", expected a sequence"},
      {"# all commented out\n# - name: a\n", "EOF while parsing a value"},
      {"- a\n", "invalid type: string \"a\", expected struct Label"},
      {"- name: 1\n", "invalid type: integer `1`, expected a string"},
      {"- name: a\n  x: 1\n- color: red\n", "missing field `name`"},
      {"- name: a\n  color: [x\n", "did not find expected ',' or ']' at line 3 column 1"},
      {"- name: a\n- name: b\n  name: c\n", "duplicate entry with key \"name\" at line 3 column 3"},
      {"- name: a\n---\n- name: b\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"- name: caf\xE9\n", "not utf-8"},
      {"- name: a\n" + std::string(66, ' ') + "# deep\n", "nesting over depth cap"},
      {deep_flow, "nesting over depth cap"},
      // 33 sequences nested on one line pass both pre-scans; the parsed value is too deep.
      {[] {
         std::string t;
         for (int i = 0; i < 33; ++i) t += "- ";
         return t + "x\n";
       }(),
       "nesting over depth cap"},
      {aliases, "alias count over cap"},
      {"- name: " + std::string(262140, 'x') + "\n", "file over 256 KiB cap"},
  };
  for (const auto& c : cases) {
    for (const std::string kind : {"label", "milestone"}) {
      TempDir dir;
      const std::string file = kind == "label" ? "labels.md" : "milestones.md";
      std::string text = c.text;
      std::string err = c.err;
      if (kind == "milestone" && err.find("struct Label") != std::string::npos) {
        err.replace(err.find("struct Label"), 12, "struct Milestone");
      }
      dir.write(".brelt/" + file, text);
      const std::string line = "error: " + file + ": " + err + "\n";
      run_steps(dir, {
                         {{kind, "list"}, 1, "", line},
                         {{kind, "create", "new"}, 1, "", line},
                         {{kind, "edit", "a", "--desc", "d"}, 1, "", line},
                     });
      EXPECT_EQ(dir.read(".brelt/" + file), text) << c.err;
    }
  }
  // The name is required before anything is read.
  TempDir dir;
  dir.write(".brelt/labels.md", "name: a\n");
  run_steps(dir, {{{"label", "create"}, 2, "", "usage: label create --name <name>\n"}});
}

TEST(Registry, WarningsOnlyAfterSuccess) {
  TempDir dir;
  dir.write(".brelt/labels.md", "- name: a\n  x: 1\n- {name: b, colour: red, y: [1]}\n");
  run_steps(dir, {{{"label", "list"},
                   0,
                   "a  -  \nb  -  \n",
                   "warning: labels.md: unknown field `x`\nwarning: labels.md: unknown field "
                   "`colour`\nwarning: labels.md: unknown field `y`\n"}});
  dir.write(".brelt/milestones.md", "- name: m\n  x: 1\n- name: n\n  state: paused\n");
  run_steps(dir, {{{"milestone", "list"}, 1, "", "error: milestones.md: bad value in `state`\n"}});
}

TEST(Registry, HandEditedFilesRoundTrip) {
  TempDir dir;
  dir.write(".brelt/labels.md",
            "# Labels of the project\n"
            "- name: bug          # something is broken\n"
            "  color: 'd73a4a'\n"
            "  description: \"Something isn't working\"\n"
            "- {name: \"help wanted\", color: \"#008672\"}\n"
            "- name: \"true\"\n"
            "  description: >-\n"
            "    folded\n"
            "    text\n"
            "-   name: '007'\n"
            "    color: ~\n"
            "    description: |\n"
            "      two\n"
            "      lines\n");
  run_steps(dir, {{{"label", "create", "new"}, 0, "new\n", ""}});
  EXPECT_EQ(dir.read(".brelt/labels.md"),
            "- name: bug\n"
            "  color: d73a4a\n"
            "  description: \"Something isn't working\"\n"
            "- name: \"help wanted\"\n"
            "  color: \"#008672\"\n"
            "- name: \"true\"\n"
            "  description: \"folded text\"\n"
            "- name: \"007\"\n"
            "  description: \"two\\nlines\\n\"\n"
            "- name: new\n");
  run_steps(dir, {{{"label", "list", "--json"},
                   0,
                   "{\"name\":\"007\",\"color\":null,\"description\":\"two\\nlines\\n\"}\n"
                   "{\"name\":\"bug\",\"color\":\"d73a4a\",\"description\":\"Something isn't "
                   "working\"}\n"
                   "{\"name\":\"help wanted\",\"color\":\"#008672\",\"description\":null}\n"
                   "{\"name\":\"new\",\"color\":null,\"description\":null}\n"
                   "{\"name\":\"true\",\"color\":null,\"description\":\"folded text\"}\n",
                   ""}});

  dir.write(".brelt/milestones.md",
            "# Milestones\n"
            "[ {name: v1, state: closed, due: 2024-03-01},\n"
            "  {name: 'v2: beta', description: \"tab\\there\"}, ]\n");
  run_steps(dir, {{{"milestone", "edit", "v1", "--desc", "first"}, 0, "v1\n", ""}});
  EXPECT_EQ(dir.read(".brelt/milestones.md"),
            "- name: v1\n"
            "  state: closed\n"
            "  due: 2024-03-01\n"
            "  description: first\n"
            "- name: \"v2: beta\"\n"
            "  state: open\n"
            "  description: \"tab\\there\"\n");
  run_steps(dir, {{{"milestone", "list"},
                   0,
                   "v1        closed  2024-03-01  first\nv2: beta  open    -           tab\there\n",
                   ""}});
}

// A checkout can hold a link at the temporary name of the next write, process id and all
// (a shell that execs kelvo knows it): the write goes around it, and the file the link
// points to stays as it was.
TEST(Registry, WritesGoAroundALinkAtTheTemporaryName) {
  namespace fs = std::filesystem;
  TempDir victims;
  victims.write("v", "precious\n");
  for (const std::string command : {"label", "milestone"}) {
    TempDir dir;
    fs::create_directories(dir.path() / ".brelt");
    const std::string stem = command == "label" ? "labels" : "milestones";
    const std::string script = "cd '" + dir.path().string() + "' && sh -c 'ln -s " +
                               (victims.path() / "v").string() + " .brelt/" + stem +
                               ".tmp.$$-0; exec " + kelvo_binary() + " " + command +
                               " create x >/dev/null'";
    ASSERT_EQ(std::system(script.c_str()), 0) << command;
    EXPECT_EQ(victims.read("v"), "precious\n") << command;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / ".brelt" / (stem + ".md"))));
    EXPECT_EQ(dir.read(".brelt/" + stem + ".md"),
              command == "label" ? "- name: x\n" : "- name: x\n  state: open\n");
  }
}

}  // namespace
}  // namespace kelvo::e2e
