#include "app/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "cli/help.h"

namespace kelvo {
namespace {

TEST(WithHint, OnlyUsageErrorsWithoutAHintGetOne) {
  struct Case {
    CliResult in;
    bool ok;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({usage_error("kelvo wiki get <path>"), false,
                   "kelvo wiki get <path> (try: kelvo wiki get --help)"});
  cases.push_back({usage_error("bad (try: kelvo wiki -h)"), false, "bad (try: kelvo wiki -h)"});
  cases.push_back({usage_error("(try:"), false, "(try:"});
  cases.push_back({cli_error("page: not found"), false, "page: not found"});
  cases.push_back({cli_io_error("wiki: io error"), false, "wiki: io error"});
  cases.push_back({CliResult{}, true, ""});
  for (auto& c : cases) {
    const CliErrorKind kind = c.in.ok() ? CliErrorKind::Usage : c.in.error().kind;
    CliResult r = with_hint(std::move(c.in), "wiki", "get");
    ASSERT_EQ(r.ok(), c.ok) << c.message;
    if (r.ok()) continue;
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(r.error().message, c.message);
  }
}

using Words = std::vector<std::string_view>;

Words verb_names(const CommandRoute& c) {
  Words out;
  for (const VerbRoute& v : c.verbs) out.push_back(v.name);
  return out;
}

// What the routing table must say of each command: its help, how its arguments are taken (raw,
// or parsed with the verb found by a rule), its verbs and its flag table.
struct Expect {
  std::string_view name;
  std::string_view help;
  bool raw;
  VerbRule rule;  // not read for a raw command
  Words verbs;
  Words value_flags;
  Words bool_flags;
  Words repeated_flags = {};
};

TEST(RoutingTable, EachCommandOnceWithItsHelpVerbsAndFlags) {
  const Expect cases[] = {
      {"issue",
       kIssueHelp,
       false,
       VerbRule::FirstArgument,
       {"create", "list", "view", "comment", "close", "reopen", "assign", "label", "edit"},
       {"title", "body", "body-file", "milestone", "state", "search", "author", "jq"},
       {"json", "remove"},
       {"label", "assignee"}},
      {"pr",
       kPrHelp,
       false,
       VerbRule::FirstPositional,
       {"create", "diff", "review", "comment", "merge", "close", "list"},
       {"title", "body", "base", "head", "issue", "author", "state", "jq"},
       {"json", "draft"}},
      {"task",
       kTaskHelp,
       false,
       VerbRule::FirstArgument,
       {"create", "list", "move", "done"},
       {"title", "body", "column", "issue", "jq"},
       {"json"}},
      {"label",
       kLabelHelp,
       false,
       VerbRule::FirstPositional,
       {"list", "create", "edit"},
       {"name", "color", "description", "desc", "jq"},
       {"json"}},
      {"milestone",
       kMilestoneHelp,
       false,
       VerbRule::FirstPositional,
       {"list", "create", "edit"},
       {"name", "state", "due", "description", "desc", "jq"},
       {"json"}},
      {"ci",
       kCiHelp,
       false,
       VerbRule::FirstArgument,
       {"run", "list", "view", "log", "rerun", "cancel"},
       {"jq"},
       {"json", "docker", "continue-on-error"}},
      {"wiki", kWikiHelp, false, VerbRule::FirstArgument, {"get", "put", "list"}, {"jq"}, {"json"}},
      {"release",
       kReleaseHelp,
       false,
       VerbRule::FirstArgument,
       {"create", "list", "view", "install"},
       {"notes", "title", "jq"},
       {"json", "dry-run"}},
      {"merge", kMergeHelp, false, VerbRule::None, {}, {"base", "jq"}, {"json"}},
      {"init", kInitHelp, true, VerbRule::None, {}, {}, {}},
      {"spec", kSpecHelp, true, VerbRule::None, {}, {}, {}},
      {"skill", kSkillHelp, true, VerbRule::None, {}, {}, {}},
  };
  ASSERT_EQ(command_routes().size(), std::size(cases));
  for (const Expect& e : cases) {
    const CommandRoute* c = find_command(e.name);
    ASSERT_NE(c, nullptr) << e.name;
    EXPECT_EQ(c->name, e.name);
    EXPECT_EQ(c->help, e.help) << e.name;
    EXPECT_EQ(c->raw != nullptr, e.raw) << e.name;
    if (!e.raw) {
      EXPECT_EQ(c->verb_rule, e.rule) << e.name;
      // The first argument is clipped only where it is taken as the verb.
      EXPECT_EQ(c->clip_verb != nullptr, e.rule == VerbRule::FirstArgument) << e.name;
    }
    // A command without verbs has its own handler, and only such a command.
    EXPECT_EQ(c->run != nullptr, !e.raw && e.rule == VerbRule::None) << e.name;
    EXPECT_EQ(verb_names(*c), e.verbs) << e.name;
    EXPECT_EQ(Words(c->value_flags.begin(), c->value_flags.end()), e.value_flags) << e.name;
    EXPECT_EQ(Words(c->bool_flags.begin(), c->bool_flags.end()), e.bool_flags) << e.name;
    EXPECT_EQ(Words(c->repeated_flags.begin(), c->repeated_flags.end()), e.repeated_flags)
        << e.name;
    // Every verb has one handler, which the table routes to.
    for (const VerbRoute& v : c->verbs) {
      EXPECT_NE(v.run == nullptr, v.run_on_words == nullptr) << e.name << " " << v.name;
    }
  }
}

TEST(RoutingTable, TheUsageTextListsEveryCommandInTheTablesOrder) {
  // The lines between the usage line and the help hint name the commands.
  std::vector<std::string_view> lines;
  for (std::string_view rest = kUsageText; !rest.empty();) {
    const size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  ASSERT_EQ(lines.size(), 6u);
  Words listed;
  for (std::string_view line : {lines[2], lines[3]}) {
    for (size_t at = 0; at <= line.size();) {
      const size_t end = std::min(line.find(' ', at), line.size());
      listed.push_back(line.substr(at, end - at));
      at = end + 1;
    }
  }
  Words routed;
  for (const CommandRoute& c : command_routes()) routed.push_back(c.name);
  EXPECT_EQ(listed, routed);
}

TEST(RoutingTable, OtherWordsAreNoCommand) {
  for (std::string_view w : {"", "Issue", "issues", "-h", "list ", "kelvo", "issue\n", "labels"}) {
    EXPECT_EQ(find_command(w), nullptr) << w;
  }
}

TEST(RoutingTable, VerbHelpsOfIssuePrCiWikiAndRelease) {
  // Every verb of these commands has its own help; the others answer with their command help.
  for (std::string_view name : {"issue", "pr", "ci", "wiki", "release"}) {
    const CommandRoute* c = find_command(name);
    ASSERT_NE(c, nullptr);
    ASSERT_FALSE(c->verbs.empty()) << name;
    for (const VerbRoute& v : c->verbs) {
      const std::string first = "kelvo " + std::string(name) + " " + std::string(v.name) + ": ";
      EXPECT_EQ(v.help.substr(0, first.size()), first);
    }
  }
  for (std::string_view name : {"task", "label", "milestone"}) {
    for (const VerbRoute& v : find_command(name)->verbs) EXPECT_TRUE(v.help.empty()) << name;
  }
}

}  // namespace
}  // namespace kelvo
