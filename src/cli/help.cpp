// Help texts, byte for byte; every line ends with a line feed, the last one included.
#include "cli/help.h"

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

// Verb helps: the routing table pairs each with its verb.

constexpr std::string_view kIssueCreateHelp =
    "kelvo issue create: new issue\nusage: kelvo issue create --title S [--body S|--body-file "
    "F --label L --assignee A --milestone M]\ncontract: kelvo --skill\n";

constexpr std::string_view kIssueListHelp =
    "kelvo issue list: filter\nusage: kelvo issue list [--label L] [--assignee A] [--state S] "
    "[--milestone M] [--search Q]\ncontract: kelvo --skill\n";

constexpr std::string_view kIssueViewHelp =
    "kelvo issue view: show\nusage: kelvo issue view <id>\ncontract: kelvo --skill\n";

constexpr std::string_view kIssueCommentHelp =
    "kelvo issue comment: add\nusage: kelvo issue comment <id> [--body B|--body-file F] "
    "[--author A]\ncontract: kelvo --skill\n";

constexpr std::string_view kIssueCloseHelp =
    "kelvo issue close: shut\nusage: kelvo issue close <id>\ncontract: kelvo --skill\n";

constexpr std::string_view kIssueReopenHelp =
    "kelvo issue reopen: open\nusage: kelvo issue reopen <id>\ncontract: kelvo --skill\n";

constexpr std::string_view kIssueAssignHelp =
    "kelvo issue assign: owner\nusage: kelvo issue assign <id> --assignee A "
    "[--remove]\ncontract: kelvo --skill\n";

constexpr std::string_view kIssueLabelHelp =
    "kelvo issue label: tag\nusage: kelvo issue label <id> --label L [--remove]\ncontract: "
    "kelvo --skill\n";

constexpr std::string_view kIssueEditHelp =
    "kelvo issue edit: change\nusage: kelvo issue edit <id> [--title T] [--body B] "
    "[--milestone M] [--label L] [--assignee A]\ncontract: kelvo --skill\n";

constexpr std::string_view kPrCreateHelp =
    "kelvo pr create: open\nusage: kelvo pr create --base B --head H [--issue UUID] [--title "
    "T]\ncontract: kelvo --skill\n";

constexpr std::string_view kPrDiffHelp =
    "kelvo pr diff: patch\nusage: kelvo pr diff <id|number>\ncontract: kelvo --skill\n";

constexpr std::string_view kPrReviewHelp =
    "kelvo pr review: judge\nusage: kelvo pr review <id|number> --body T [--state S]\ncontract: "
    "kelvo --skill\n";

constexpr std::string_view kPrCommentHelp =
    "kelvo pr comment: note\nusage: kelvo pr comment <id|number> --body T\ncontract: kelvo "
    "--skill\n";

constexpr std::string_view kPrMergeHelp =
    "kelvo pr merge: land\nusage: kelvo pr merge <id|number>\ncontract: kelvo --skill\n";

constexpr std::string_view kPrCloseHelp =
    "kelvo pr close: shut\nusage: kelvo pr close <id|number>\ncontract: kelvo --skill\n";

constexpr std::string_view kPrListHelp =
    "kelvo pr list: all\nusage: kelvo pr list [--state S]\ncontract: kelvo --skill\n";

constexpr std::string_view kCiRunHelp =
    "kelvo ci run: scripts\nusage: kelvo ci run [--docker] [--continue-on-error] "
    "[pr]\ncontract: kelvo --skill\n";

constexpr std::string_view kCiListHelp =
    "kelvo ci list: runs\nusage: kelvo ci list\ncontract: kelvo --skill\n";

constexpr std::string_view kCiViewHelp =
    "kelvo ci view: summary\nusage: kelvo ci view <run>\ncontract: kelvo --skill\n";

constexpr std::string_view kCiLogHelp =
    "kelvo ci log: output\nusage: kelvo ci log <run> [step]\ncontract: kelvo --skill\n";

constexpr std::string_view kCiRerunHelp =
    "kelvo ci rerun: retry\nusage: kelvo ci rerun [run]\ncontract: kelvo --skill\n";

constexpr std::string_view kCiCancelHelp =
    "kelvo ci cancel: stop\nusage: kelvo ci cancel\ncontract: kelvo --skill\n";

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

}  // namespace kelvo
