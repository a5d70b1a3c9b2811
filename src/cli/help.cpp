// Help texts, byte for byte; every line ends with a line feed, the last one included.
#include "cli/help.h"

#include <array>
#include <utility>

namespace kelvo {

const std::string_view kVersionLine = "kelvo 4.20.0\n";
const std::string_view kUsageText =
    "kelvo: local brelt\n"
    "usage: kelvo [--skill] <cmd> [--json|--jq E] [args]\n"
    "issue pr task label milestone ci wiki\n"
    "release merge init skill spec\n"
    "'cmd -h' for help\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kIssueHelp =
    "kelvo issue: issues\n"
    "usage: kelvo issue <verb> [--json] [flags]\n"
    "verbs: create list view comment close reopen assign label edit\n"
    "flags: --title --body --label --assignee --milestone --search\n"
    "docs: spec/schema.md §Issue\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kPrHelp =
    "kelvo pr: pull requests\n"
    "usage: kelvo pr <create|diff|review|comment|merge|close|list> [--json]\n"
    "verbs: create diff review comment merge close list\n"
    "create: --base B --head H --issue UUID\n"
    "docs: spec/schema.md §Pr\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kTaskHelp =
    "kelvo task: kanban cards\n"
    "usage: kelvo task <create|list|move|done> [--json]\n"
    "create: task create --title S [--body S --column C]\n"
    "cols: todo doing blocked done\n"
    "docs: spec/schema.md §Task\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kLabelHelp =
    "kelvo label: definitions\n"
    "usage: kelvo label <list|create|edit> [--json]\n"
    "create: label create <name>\n"
    "file: .brelt/labels.md\n"
    "docs: spec/schema.md §Label\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kMilestoneHelp =
    "kelvo milestone: spans\n"
    "usage: kelvo milestone <list|create|edit> [--json]\n"
    "create: milestone create <name> [--state S]\n"
    "file: .brelt/milestones.md\n"
    "docs: spec/schema.md §Milestone\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kCiHelp =
    "kelvo ci: script runs\n"
    "usage: kelvo ci <verb> [--json] [flags]\n"
    "verbs: run list view log rerun cancel\n"
    "run: [--docker] [pr]; log: <run> [step]\n"
    "docs: spec/schema.md §Ci\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kWikiHelp =
    "kelvo wiki: memory\n"
    "usage: kelvo wiki <verb> [--json] [flags]\n"
    "verbs: get put list\n"
    "put: <path> [stdin|-]; get: <path>\n"
    "index: tree + first H1\n"
    "docs: spec/schema.md §Wiki\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kReleaseHelp =
    "kelvo release: versions\n"
    "usage: kelvo release <create|list|view|install> [ver|main] [--json|--dry-run]\n"
    "notes: .brelt/releases/<ver>.md\n"
    "create: --notes <file|-> [--title S]; install [--dry-run]\n"
    "docs: spec/schema.md §Release\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kMergeHelp =
    "kelvo merge: imports\n"
    "usage: kelvo merge <folder|zip|branch-name> [--json]\n"
    "gate: scratch worktree; never touches main/branches; conflicts stop; you integrate (ff) + "
    "delete\n"
    "docs: spec/schema.md §Merge-record\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kInitHelp =
    "kelvo init: bootstrap\n"
    "usage: kelvo init [dir]\n"
    "creates .brelt/ skeleton; idempotent\n"
    "docs: spec/schema.md §Init\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kSpecHelp =
    "kelvo spec: schema\n"
    "usage: kelvo spec [--write]\n"
    "prints embedded spec/schema.md\n"
    "docs: spec/schema.md §Spec\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kSkillHelp =
    "kelvo skill: contract\n"
    "usage: kelvo [--skill|skill]\n"
    "prints schema v1 contract\n"
    "docs: spec/schema.md §Skill\n"
    "contract: kelvo --skill\n";

namespace {

constexpr std::string_view kWikiGetHelp =
    "kelvo wiki get: read\n"
    "usage: kelvo wiki get <path>\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kWikiPutHelp =
    "kelvo wiki put: write\n"
    "usage: kelvo wiki put <path> [-]\n"
    "stdin when omitted; - explicit\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kWikiListHelp =
    "kelvo wiki list: index\n"
    "usage: kelvo wiki list\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kReleaseCreateHelp =
    "kelvo release create: notes\n"
    "usage: kelvo release create <ver> --notes <file|-> [--title S]\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kReleaseListHelp =
    "kelvo release list: all\n"
    "usage: kelvo release list\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kReleaseViewHelp =
    "kelvo release view: notes\n"
    "usage: kelvo release view <ver>\n"
    "contract: kelvo --skill\n";

constexpr std::string_view kReleaseInstallHelp =
    "kelvo release install: setup\n"
    "usage: kelvo release install [ver|main] [--dry-run]\n"
    "contract: kelvo --skill\n";

using Entry = std::pair<std::string_view, std::string_view>;

constexpr std::array kWikiVerbHelps = {
    Entry{"get", kWikiGetHelp},
    Entry{"put", kWikiPutHelp},
    Entry{"list", kWikiListHelp},
};

constexpr std::array kReleaseVerbHelps = {
    Entry{"create", kReleaseCreateHelp},
    Entry{"list", kReleaseListHelp},
    Entry{"view", kReleaseViewHelp},
    Entry{"install", kReleaseInstallHelp},
};

template <size_t N>
std::optional<std::string_view> lookup(const std::array<Entry, N>& table, std::string_view word) {
  for (const auto& [name, text] : table) {
    if (name == word) return text;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> wiki_verb_help(std::string_view verb) {
  return lookup(kWikiVerbHelps, verb);
}

std::optional<std::string_view> release_verb_help(std::string_view verb) {
  return lookup(kReleaseVerbHelps, verb);
}

}  // namespace kelvo
