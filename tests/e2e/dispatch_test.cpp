// The dispatcher as a user meets it: which help text answers, the command and verb tables,
// the argument-count checks and the "(try: ...)" hints.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/help.h"
#include "harness.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

// The general usage text: which text answers is tested here, its bytes in frame_test.
const std::string kUsage(kUsageText);

const std::string kIssueHelp =
    "kelvo issue: issues\n"
    "usage: kelvo issue <verb> [--json] [flags]\n"
    "verbs: create list view comment close reopen assign label edit\n"
    "flags: --title --body --label --assignee --milestone --search\n"
    "docs: spec/schema.md §Issue\n"
    "contract: kelvo --skill\n";

const std::string kPrHelp =
    "kelvo pr: pull requests\n"
    "usage: kelvo pr <create|diff|review|comment|merge|close|list> [--json]\n"
    "verbs: create diff review comment merge close list\n"
    "create: --base B --head H --issue UUID\n"
    "docs: spec/schema.md §Pr\n"
    "contract: kelvo --skill\n";

const std::string kTaskHelp =
    "kelvo task: kanban cards\n"
    "usage: kelvo task <create|list|move|done> [--json]\n"
    "create: task create --title S [--body S --column C]\n"
    "cols: todo doing blocked done\n"
    "docs: spec/schema.md §Task\n"
    "contract: kelvo --skill\n";

const std::string kLabelHelp =
    "kelvo label: definitions\n"
    "usage: kelvo label <list|create|edit> [--json]\n"
    "create: label create <name>\n"
    "file: .brelt/labels.md\n"
    "docs: spec/schema.md §Label\n"
    "contract: kelvo --skill\n";

const std::string kMilestoneHelp =
    "kelvo milestone: spans\n"
    "usage: kelvo milestone <list|create|edit> [--json]\n"
    "create: milestone create <name> [--state S]\n"
    "file: .brelt/milestones.md\n"
    "docs: spec/schema.md §Milestone\n"
    "contract: kelvo --skill\n";

const std::string kCiHelp =
    "kelvo ci: script runs\n"
    "usage: kelvo ci <verb> [--json] [flags]\n"
    "verbs: run list view log rerun cancel\n"
    "run: [--docker] [pr]; log: <run> [step]\n"
    "docs: spec/schema.md §Ci\n"
    "contract: kelvo --skill\n";

const std::string kWikiHelp =
    "kelvo wiki: memory\n"
    "usage: kelvo wiki <verb> [--json] [flags]\n"
    "verbs: get put list\n"
    "put: <path> [stdin|-]; get: <path>\n"
    "index: tree + first H1\n"
    "docs: spec/schema.md §Wiki\n"
    "contract: kelvo --skill\n";

const std::string kReleaseHelp =
    "kelvo release: versions\n"
    "usage: kelvo release <create|list|view|install> [ver|main] [--json|--dry-run]\n"
    "notes: .brelt/releases/<ver>.md\n"
    "create: --notes <file|-> [--title S]; install [--dry-run]\n"
    "docs: spec/schema.md §Release\n"
    "contract: kelvo --skill\n";

const std::string kMergeHelp =
    "kelvo merge: imports\n"
    "usage: kelvo merge <folder|zip|branch-name> [--json]\n"
    "gate: scratch worktree; never touches main/branches; conflicts stop; you integrate (ff) + "
    "delete\n"
    "docs: spec/schema.md §Merge-record\n"
    "contract: kelvo --skill\n";

const std::string kInitHelp =
    "kelvo init: bootstrap\n"
    "usage: kelvo init [dir]\n"
    "creates .brelt/ skeleton; idempotent\n"
    "docs: spec/schema.md §Init\n"
    "contract: kelvo --skill\n";

const std::string kSpecHelp =
    "kelvo spec: schema\n"
    "usage: kelvo spec [--write]\n"
    "prints embedded spec/schema.md\n"
    "docs: spec/schema.md §Spec\n"
    "contract: kelvo --skill\n";

const std::string kSkillHelp =
    "kelvo skill: contract\n"
    "usage: kelvo [--skill|skill]\n"
    "prints schema v1 contract\n"
    "docs: spec/schema.md §Skill\n"
    "contract: kelvo --skill\n";

const std::string kWikiGetHelp =
    "kelvo wiki get: read\n"
    "usage: kelvo wiki get <path>\n"
    "contract: kelvo --skill\n";

const std::string kWikiPutHelp =
    "kelvo wiki put: write\n"
    "usage: kelvo wiki put <path> [-]\n"
    "stdin when omitted; - explicit\n"
    "contract: kelvo --skill\n";

const std::string kWikiListHelp =
    "kelvo wiki list: index\n"
    "usage: kelvo wiki list\n"
    "contract: kelvo --skill\n";

const std::string kReleaseCreateHelp =
    "kelvo release create: notes\n"
    "usage: kelvo release create <ver> --notes <file|-> [--title S]\n"
    "contract: kelvo --skill\n";

const std::string kReleaseListHelp =
    "kelvo release list: all\n"
    "usage: kelvo release list\n"
    "contract: kelvo --skill\n";

const std::string kReleaseViewHelp =
    "kelvo release view: notes\n"
    "usage: kelvo release view <ver>\n"
    "contract: kelvo --skill\n";

const std::string kReleaseInstallHelp =
    "kelvo release install: setup\n"
    "usage: kelvo release install [ver|main] [--dry-run]\n"
    "contract: kelvo --skill\n";

struct Case {
  std::vector<std::string> args;
  int code;
  std::string out;
  std::string err;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    TempDir dir;
    const std::string label = args_label(c.args);
    expect_run(run_kelvo(dir.path(), c.args), c.code, c.out, c.err, label);
    // Neither help nor a refused command line touches the directory.
    if (c.code != 1) {
      EXPECT_TRUE(fs::is_empty(dir.path())) << label;
    }
  }
}

std::string usage(const std::string& m) { return "usage: " + m + "\n"; }

TEST(Dispatch, EveryHelpTextWholeAndByteCounted) {
  const std::vector<std::pair<std::vector<std::string>, std::pair<const std::string*, size_t>>>
      cases = {
          {{"issue", "-h"}, {&kIssueHelp, 241}},
          {{"pr", "-h"}, {&kPrHelp, 235}},
          {{"task", "-h"}, {&kTaskHelp, 210}},
          {{"label", "-h"}, {&kLabelHelp, 176}},
          {{"milestone", "-h"}, {&kMilestoneHelp, 202}},
          {{"ci", "-h"}, {&kCiHelp, 190}},
          {{"wiki", "-h"}, {&kWikiHelp, 191}},
          {{"release", "-h"}, {&kReleaseHelp, 247}},
          {{"merge", "-h"}, {&kMergeHelp, 231}},
          {{"init", "-h"}, {&kInitHelp, 135}},
          {{"spec", "-h"}, {&kSpecHelp, 130}},
          {{"skill", "-h"}, {&kSkillHelp, 130}},
          {{"wiki", "get", "-h"}, {&kWikiGetHelp, 74}},
          {{"wiki", "put", "-h"}, {&kWikiPutHelp, 110}},
          {{"wiki", "list", "-h"}, {&kWikiListHelp, 70}},
          {{"release", "create", "-h"}, {&kReleaseCreateHelp, 115}},
          {{"release", "list", "-h"}, {&kReleaseListHelp, 74}},
          {{"release", "view", "-h"}, {&kReleaseViewHelp, 82}},
          {{"release", "install", "-h"}, {&kReleaseInstallHelp, 105}},
      };
  std::vector<Case> runs;
  for (const auto& [args, expect] : cases) {
    EXPECT_EQ(expect.first->size(), expect.second) << args_label(args);
    runs.push_back({args, 0, *expect.first, ""});
  }
  run_cases(runs);
}

TEST(Dispatch, WhichHelpAnswers) {
  run_cases({
      // A first argument that begins with "-" asks for the command help.
      {{"issue", "-h", "create"}, 0, kIssueHelp, ""},
      {{"issue", "--json", "-h"}, 0, kIssueHelp, ""},
      {{"wiki", "--help", "get"}, 0, kWikiHelp, ""},
      // "-h" anywhere wins, also as a flag value or after "--".
      {{"wiki", "put", "p", "--jq", "-h"}, 0, kWikiPutHelp, ""},
      {{"wiki", "put", "p", "--", "-h"}, 0, kWikiPutHelp, ""},
      {{"release", "install", "--dry-run", "x", "--help"}, 0, kReleaseInstallHelp, ""},
      // A word that is not a verb, or not exactly one, falls back to the command help.
      {{"issue", "bogus", "-h"}, 0, kIssueHelp, ""},
      {{"release", "frob", "-h"}, 0, kReleaseHelp, ""},
      {{"release", "", "-h"}, 0, kReleaseHelp, ""},
      {{"wiki", " list", "-h"}, 0, kWikiHelp, ""},
      {{"wiki", "LIST", "-h"}, 0, kWikiHelp, ""},
      // Commands without verb helps.
      {{"task", "create", "-h"}, 0, kTaskHelp, ""},
      {{"label", "list", "--help"}, 0, kLabelHelp, ""},
      {{"milestone", "create", "x", "-h"}, 0, kMilestoneHelp, ""},
      {{"ci", "bogus", "-h"}, 0, kCiHelp, ""},
      {{"pr", "bogus", "-h"}, 0, kPrHelp, ""},
      {{"merge", "some/dir", "-h"}, 0, kMergeHelp, ""},
      // Help comes before the handlers' own argument checks.
      {{"init", "a", "b", "-h"}, 0, kInitHelp, ""},
      {{"spec", "--write", "-h"}, 0, kSpecHelp, ""},
      {{"skill", "now", "--help"}, 0, kSkillHelp, ""},
      // An unknown command asks for the general usage text.
      {{"nothing", "-h"}, 0, kUsage, ""},
      {{"nothing", "list", "--help"}, 0, kUsage, ""},
      {{"-", "-h"}, 0, kUsage, ""},
  });
}

TEST(Dispatch, CommandsAndVerbs) {
  const std::string x85(85, 'x');
  const std::string y125(125, 'y');
  run_cases({
      {{"nothing"}, 2, "", usage("unknown command: nothing")},
      {{"-"}, 2, "", usage("unknown command: -")},
      {{"issue"}, 2, "", usage("kelvo issue <verb> [flags] (try: kelvo issue -h)")},
      {{"issue", ""}, 2, "", usage("unknown verb: <none> (try: kelvo issue -h)")},
      {{"issue", " \r\n "}, 2, "", usage("unknown verb: <none> (try: kelvo issue -h)")},
      {{"issue", "--json", "list"}, 2, "", usage("unknown verb: --json (try: kelvo issue -h)")},
      {{"issue", "List"}, 2, "", usage("unknown verb: List (try: kelvo issue -h)")},
      {{"issue", " -x "}, 2, "", usage("unknown verb: -x (try: kelvo issue -h)")},
      {{"task"}, 2, "", usage("kelvo task <create|list|move|done>")},
      {{"task", ""}, 2, "", usage("kelvo task <create|list|move|done>")},
      {{"task", "frob"}, 2, "", usage("kelvo task <create|list|move|done>")},
      {{"task", "--json"}, 2, "", usage("kelvo task <create|list|move|done>")},
      {{"wiki"}, 2, "", usage("kelvo wiki <get|put|list> <path> (try: kelvo wiki -h)")},
      {{"wiki", "del"}, 2, "", usage("unknown verb: del (try: kelvo wiki -h)")},
      {{"ci"}, 2, "", usage("kelvo ci <run|list|view|log|rerun|cancel> (try: kelvo ci -h)")},
      {{"ci", ""}, 2, "", usage("unknown verb: <none> (try: kelvo ci -h)")},
      {{"release"},
       2,
       "",
       usage("kelvo release <create|list|view|install> [ver|main] (try: kelvo release -h)")},
      {{"release", "delete"}, 2, "", usage("unknown verb: delete (try: kelvo release -h)")},
      // Verbs are clipped before matching: line breaks dropped, cut, then trimmed; issue, task
      // and ci at 80 characters, wiki and release at 120.
      {{"issue", "list\r\n"}, 0, "", ""},
      {{"issue", "  li\nst  "}, 0, "", ""},
      {{"issue", x85},
       2,
       "",
       usage("unknown verb: " + x85.substr(0, 80) + " (try: kelvo issue -h)")},
      {{"ci", x85}, 2, "", usage("unknown verb: " + x85.substr(0, 80) + " (try: kelvo ci -h)")},
      {{"wiki", y125},
       2,
       "",
       usage("unknown verb: " + y125.substr(0, 120) + " (try: kelvo wiki -h)")},
      {{"release", y125},
       2,
       "",
       usage("unknown verb: " + y125.substr(0, 120) + " (try: kelvo release -h)")},
      {{"task", "\tdone\n"}, 2, "", usage("kelvo task done <id>")},
      {{"wiki", " list "}, 0, "", ""},
      // The hint carries the verb as matched.
      {{"release", "\nview"},
       2,
       "",
       usage("kelvo release view <ver> (try: kelvo release view --help)")},
      // Every verb reaches its handler.
      {{"issue", "create"},
       2,
       "",
       usage("kelvo issue create --title T (try: kelvo issue create --help)")},
      {{"issue", "view", "1"}, 1, "", "error: issue 1: not found\n"},
      {{"issue", "comment"},
       2,
       "",
       usage("kelvo issue comment <id> (try: kelvo issue comment --help)")},
      {{"issue", "close"}, 2, "", usage("kelvo issue close <id> (try: kelvo issue close --help)")},
      {{"issue", "reopen"},
       2,
       "",
       usage("kelvo issue reopen <id> (try: kelvo issue reopen --help)")},
      {{"issue", "assign"},
       2,
       "",
       usage("kelvo issue assign <id> (try: kelvo issue assign --help)")},
      {{"issue", "label"}, 2, "", usage("kelvo issue label <id> (try: kelvo issue label --help)")},
      {{"issue", "edit"}, 2, "", usage("kelvo issue edit <id> (try: kelvo issue edit --help)")},
      {{"task", "create"}, 2, "", usage("kelvo task create --title T")},
      {{"task", "list"}, 0, "", ""},
      {{"task", "move", "a", "b"}, 2, "", usage("kelvo task move <id>")},
      {{"wiki", "get", "p"}, 1, "", "error: p: not found\n"},
      {{"wiki", "put", "/p"}, 1, "", "error: /p: escapes wiki\n"},
      {{"wiki", "put", "p", "x"},
       2,
       "",
       usage("kelvo wiki put <path> - (try: kelvo wiki put --help)")},
      {{"ci", "list"}, 0, "", ""},
      {{"ci", "view", "r"}, 1, "", "error: ci r: not found\n"},
      {{"ci", "log", "r"}, 1, "", "error: ci r: not found\n"},
      {{"ci", "log", "r", "s"}, 1, "", "error: ci r: not found\n"},
      {{"ci", "rerun"}, 1, "", "error: ci steps: not found\n"},
      {{"ci", "rerun", "r"}, 1, "", "error: ci r: not found\n"},
      {{"ci", "cancel"}, 1, "", "error: ci: no running run\n"},
      {{"release", "create", "v1"},
       2,
       "",
       usage("kelvo release create <ver> --notes <file|-> (try: kelvo release create --help)")},
      {{"release", "list"}, 0, "", ""},
      {{"release", "view", "v1"}, 1, "", "error: v1: not found\n"},
      {{"release", "install"}, 1, "", "error: no releases\n"},
      {{"release", "install", "main", "--dry-run"},
       1,
       "",
       "error: no installer for this project (install.sh or Cargo.toml)\n"},
      {{"pr"},
       2,
       "",
       "usage: pr <create|diff|review|comment|merge|close|list> (try: kelvo pr -h)\n"},
      {{"pr", "--bogus"}, 2, "", "usage: unknown flag: --bogus (try: kelvo pr -h)\n"},
      {{"merge", "x", "y"},
       2,
       "",
       "usage: kelvo merge <folder|zip|branch-name> (try: kelvo merge -h)\n"},
      {{"merge", "x", "--bogus"}, 2, "", "usage: unknown flag: --bogus (try: kelvo merge -h)\n"},
  });
}

TEST(Dispatch, LabelAndMilestoneParseEveryArgument) {
  run_cases({
      {{"label", "--json", "list"}, 0, "[]\n", ""},
      {{"label"}, 2, "", usage("label <list|create|edit>")},
      // The verb is taken unchanged: no clipping, exact bytes.
      {{"label", " list"}, 2, "", usage("label <list|create|edit>")},
      {{"label", "List"}, 2, "", usage("label <list|create|edit>")},
      {{"milestone", "--json"}, 2, "", usage("milestone <list|create|edit>")},
      {{"milestone", "frob", "list"}, 2, "", usage("milestone <list|create|edit>")},
      {{"milestone", "--json", "list"}, 0, "[]\n", ""},
      {{"label", "create"}, 2, "", usage("label create --name <name>")},
      {{"milestone", "edit", "--name", ""}, 2, "", usage("milestone edit --name <name>")},
      {{"label", "--color", "red", "edit", "bug"}, 2, "", usage("label bug: not found")},
      {{"milestone", "--due", "2025-01-01", "edit", "m1"}, 2, "", usage("milestone m1: not found")},
      // Their parse errors carry no hint.
      {{"label", "--bogus", "list"}, 2, "", usage("unknown flag: --bogus")},
      {{"label", "list", "--state", "open"}, 2, "", usage("unknown flag: --state")},
      {{"milestone", "list", "--state"}, 2, "", usage("--state: needs value")},
      {{"milestone", "--json=1"}, 2, "", usage("--json: no value")},
  });
}

TEST(Dispatch, FlagTablesAndHints) {
  run_cases({
      {{"issue", "create", "--bogus"},
       2,
       "",
       usage("unknown flag: --bogus (try: kelvo issue create --help)")},
      {{"issue", "list", "--title="},
       2,
       "",
       usage("--title: needs value (try: kelvo issue list --help)")},
      {{"issue", "edit", "-x"}, 2, "", usage("unknown flag: -x (try: kelvo issue edit --help)")},
      {{"issue",    "label",       "1",        "--remove",    "--label", "a",       "--assignee",
        "b",        "--body-file", "f",        "--milestone", "m",       "--state", "s",
        "--search", "q",           "--author", "z",           "--jq",    ".",       "--json"},
       1,
       "",
       "error: issue 1: not found\n"},
      {{"task", "create", "--bogus"}, 2, "", usage("unknown flag: --bogus")},
      {{"task", "create", "--title", "t", "--body", "b", "--column", "c", "--issue", "i", "--json",
        "--jq", "."},
       2,
       "",
       usage("kelvo task create --issue UUID")},
      {{"task", "list", "--label", "x"}, 2, "", usage("unknown flag: --label")},
      {{"wiki", "list", "--title", "t"},
       2,
       "",
       usage("unknown flag: --title (try: kelvo wiki list --help)")},
      {{"wiki", "list", "--json", "--jq", "."}, 0, "[]\n", ""},
      {{"ci", "list", "--docker=1"},
       2,
       "",
       usage("--docker: no value (try: kelvo ci list --help)")},
      {{"ci", "run", "--docker", "--continue-on-error"},
       1,
       "",
       "error: ci: docker image not set in ci.env\n"},
      {{"release", "list", "--notes"},
       2,
       "",
       usage("--notes: needs value (try: kelvo release list --help)")},
      {{"release", "create", "1.0", "--notes", "-", "--title", "t", "--dry-run", "--json"},
       2,
       "",
       usage("versions use the v prefix: v1.0 (try: kelvo release create --help)")},
      // Argument counts checked before the handlers.
      {{"wiki", "get"}, 2, "", usage("kelvo wiki get <path> (try: kelvo wiki get --help)")},
      {{"wiki", "get", "a", "b"},
       2,
       "",
       usage("kelvo wiki get <path> (try: kelvo wiki get --help)")},
      {{"wiki", "put"}, 2, "", usage("kelvo wiki put <path> [-] (try: kelvo wiki put --help)")},
      {{"wiki", "put", "a", "-", "c"},
       2,
       "",
       usage("kelvo wiki put <path> [-] (try: kelvo wiki put --help)")},
      {{"ci", "run", "a", "b"},
       2,
       "",
       usage("kelvo ci run [--docker] [pr] (try: kelvo ci run --help)")},
      {{"ci", "run", "not-a-uuid"}, 2, "", usage("kelvo ci run [pr] (try: kelvo ci run --help)")},
      {{"ci", "view"}, 2, "", usage("kelvo ci view <run> (try: kelvo ci view --help)")},
      {{"ci", "view", "a", "b"}, 2, "", usage("kelvo ci view <run> (try: kelvo ci view --help)")},
      {{"ci", "log"}, 2, "", usage("kelvo ci log <run> [step] (try: kelvo ci log --help)")},
      {{"ci", "log", "a", "b", "c"},
       2,
       "",
       usage("kelvo ci log <run> [step] (try: kelvo ci log --help)")},
      {{"ci", "rerun", "a", "b"},
       2,
       "",
       usage("kelvo ci rerun [run] (try: kelvo ci rerun --help)")},
      {{"ci", "cancel", "a"}, 2, "", usage("kelvo ci cancel (try: kelvo ci cancel --help)")},
      {{"release", "view"},
       2,
       "",
       usage("kelvo release view <ver> (try: kelvo release view --help)")},
      {{"release", "install", "a", "b"},
       2,
       "",
       usage("kelvo release install [ver|main] [--dry-run] (try: kelvo release install --help)")},
  });
}

TEST(Dispatch, CiRunTakesOnlyAnIdOrNothing) {
  const std::string refused = usage("kelvo ci run [pr] (try: kelvo ci run --help)");
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  // Accepted words reach the run, which stops at the missing steps directory.
  const std::string no_steps = "error: ci steps: not found\n";
  run_cases({
      {{"ci", "run", id}, 1, "", no_steps},
      {{"ci", "run", " " + id + "\n"}, 1, "", no_steps},
      {{"ci", "run", "123e4567-e89b-42d3-b456-426614174000"}, 1, "", no_steps},
      // An empty or blank argument is no pull request at all.
      {{"ci", "run", ""}, 1, "", no_steps},
      {{"ci", "run", "  "}, 1, "", no_steps},
      {{"ci", "run", "123E4567-E89B-42D3-A456-426614174000"}, 2, "", refused},
      {{"ci", "run", "123e4567-e89b-32d3-a456-426614174000"}, 2, "", refused},
      {{"ci", "run", "123e4567-e89b-42d3-c456-426614174000"}, 2, "", refused},
      {{"ci", "run", "123e4567-e89b-42d3-a456-42661417400"}, 2, "", refused},
      {{"ci", "run", "123e4567-e89b-42d3-a456-4266141740000"}, 2, "", refused},
      {{"ci", "run", "123e4567e-89b-42d3-a456-426614174000"}, 2, "", refused},
      {{"ci", "run", "123e4567-e89b-42d3-a456-42661417400g"}, 2, "", refused},
      {{"ci", "run", "1"}, 2, "", refused},
  });
}

}  // namespace
}  // namespace kelvo::e2e
