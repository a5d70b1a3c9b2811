// Command routing: help requests, the routing table (handlers, verbs, flag tables, verb helps,
// hints), the argument counts checked before a handler runs, and the "(try: ...)" hints on
// usage errors.
#include "app/dispatch.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "cli/args.h"
#include "cli/help.h"
#include "cli/output.h"
#include "core/records.h"
#include "core/text.h"
#include "tracker/init.h"
#include "tracker/issue.h"
#include "tracker/issue_list.h"
#include "tracker/registry.h"
#include "tracker/skill.h"
#include "tracker/spec.h"
#include "tracker/task.h"
#include "tracker/wiki.h"
#include "workflow/ci.h"
#include "workflow/ci_inspect.h"
#include "workflow/merge.h"
#include "workflow/pr.h"
#include "workflow/release.h"

namespace kelvo {

CliResult with_hint(CliResult r, std::string_view command, std::string_view verb) {
  if (r.ok()) return r;
  std::string what = "kelvo ";
  what += command;
  what += ' ';
  what += verb;
  what += " --help";
  return Err<CliError>{with_try_hint(std::move(r).error(), what)};
}

namespace {

using SV = std::string_view;

// Verb handlers that take words from the positional list check their count first.

const VerbRoute kIssueVerbs[] = {
    {"create", cmd_issue_create, kIssueCreateHelp},
    {"list", cmd_issue_list, kIssueListHelp},
    {"view", cmd_issue_view, kIssueViewHelp},
    {"comment", cmd_issue_comment, kIssueCommentHelp},
    {"close",
     [](const Args& a, const fs::path& root) { return cmd_issue_set_state(a, root, "closed"); },
     kIssueCloseHelp},
    {"reopen",
     [](const Args& a, const fs::path& root) { return cmd_issue_set_state(a, root, "open"); },
     kIssueReopenHelp},
    {"assign", cmd_issue_assign, kIssueAssignHelp},
    {"label", cmd_issue_label, kIssueLabelHelp},
    {"edit", cmd_issue_edit, kIssueEditHelp},
};

// pr routes its verbs itself; the table holds their helps.
const VerbRoute kPrVerbs[] = {
    {"create", nullptr, kPrCreateHelp}, {"diff", nullptr, kPrDiffHelp},
    {"review", nullptr, kPrReviewHelp}, {"comment", nullptr, kPrCommentHelp},
    {"merge", nullptr, kPrMergeHelp},   {"close", nullptr, kPrCloseHelp},
    {"list", nullptr, kPrListHelp},
};

constexpr VerbRoute kTaskVerbs[] = {
    {"create", cmd_task_create},
    {"list", cmd_task_list},
    {"move", cmd_task_move},
    {"done", cmd_task_done},
};

const VerbRoute kWikiVerbs[] = {
    {"get",
     [](const Args& a, const fs::path& root) -> CliResult {
       if (a.positional.size() != 1) return usage_error("kelvo wiki get <path>");
       return cmd_wiki_get(a, root, a.positional[0]);
     },
     kWikiGetHelp},
    {"put",
     [](const Args& a, const fs::path& root) -> CliResult {
       const auto& p = a.positional;
       if (p.empty() || p.size() > 2) return usage_error("kelvo wiki put <path> [-]");
       return cmd_wiki_put(a, root, p[0], p.size() == 2 ? p[1] : std::string("-"));
     },
     kWikiPutHelp},
    {"list", cmd_wiki_list, kWikiListHelp},
};

const VerbRoute kCiVerbs[] = {
    {"run",
     [](const Args& a, const fs::path& root) -> CliResult {
       const auto& p = a.positional;
       if (p.size() > 1) return usage_error("kelvo ci run [--docker] [pr]");
       std::optional<std::string> pr;
       if (p.size() == 1) {
         std::string id = clip_arg(p[0]);
         if (!id.empty()) {
           if (!is_uuid4(id)) return usage_error("kelvo ci run [pr]");
           pr = std::move(id);
         }
       }
       return cmd_ci_run(a, root, pr);
     },
     kCiRunHelp},
    {"list", cmd_ci_list, kCiListHelp},
    {"view",
     [](const Args& a, const fs::path& root) -> CliResult {
       if (a.positional.size() != 1) return usage_error("kelvo ci view <run>");
       return cmd_ci_view(a, root, a.positional[0]);
     },
     kCiViewHelp},
    {"log",
     [](const Args& a, const fs::path& root) -> CliResult {
       const auto& p = a.positional;
       if (p.empty() || p.size() > 2) return usage_error("kelvo ci log <run> [step]");
       return cmd_ci_log(a, root, p);
     },
     kCiLogHelp},
    {"rerun",
     [](const Args& a, const fs::path& root) -> CliResult {
       if (a.positional.size() > 1) return usage_error("kelvo ci rerun [run]");
       return cmd_ci_rerun(a, root);
     },
     kCiRerunHelp},
    {"cancel",
     [](const Args& a, const fs::path& root) -> CliResult {
       if (!a.positional.empty()) return usage_error("kelvo ci cancel");
       return cmd_ci_cancel(a, root);
     },
     kCiCancelHelp},
};

const VerbRoute kReleaseVerbs[] = {
    {"create", cmd_release_create, kReleaseCreateHelp},
    {"list", cmd_release_list, kReleaseListHelp},
    {"view",
     [](const Args& a, const fs::path& root) -> CliResult {
       if (a.positional.size() != 1) return usage_error("kelvo release view <ver>");
       return cmd_release_view(a, root, a.positional[0]);
     },
     kReleaseViewHelp},
    {"install",
     [](const Args& a, const fs::path& root) -> CliResult {
       if (a.positional.size() > 1) {
         return usage_error("kelvo release install [ver|main] [--dry-run]");
       }
       return cmd_release_install(a, root);
     },
     kReleaseInstallHelp},
};

template <typename T>
constexpr VerbRoute kRegistryVerbs[] = {
    {"list", cmd_registry_list<T>},
    {"create", cmd_registry_create<T>},
    {"edit", cmd_registry_edit<T>},
};

constexpr SV kIssueValueFlags[] = {"title", "body",   "body-file", "milestone",
                                   "state", "search", "author",    "jq"};
constexpr SV kIssueRepeatedFlags[] = {"label", "assignee"};
constexpr SV kIssueBoolFlags[] = {"json", "remove"};
constexpr SV kTaskValueFlags[] = {"title", "body", "column", "issue", "jq"};
constexpr SV kJqFlag[] = {"jq"};
constexpr SV kJsonFlag[] = {"json"};
constexpr SV kCiBoolFlags[] = {"json", "docker", "continue-on-error"};
constexpr SV kReleaseValueFlags[] = {"notes", "title", "jq"};
constexpr SV kReleaseBoolFlags[] = {"json", "dry-run"};
constexpr SV kLabelValueFlags[] = {"name", "color", "description", "desc", "jq"};
constexpr SV kMilestoneValueFlags[] = {"name", "state", "due", "description", "desc", "jq"};

// Every command, in the order of the usage text.
std::span<const CommandRoute> routes() {
  static const CommandRoute table[] = {
      {.name = "issue",
       .help = kIssueHelp,
       .value_flags = kIssueValueFlags,
       .bool_flags = kIssueBoolFlags,
       .repeated_flags = kIssueRepeatedFlags,
       .verbs = kIssueVerbs,
       .clip_verb = clip_arg,
       .missing_verb = "kelvo issue <verb> [flags] (try: kelvo issue -h)",
       .unknown_verb = "unknown verb: {} (try: kelvo issue -h)",
       .hinted = true},
      {.name = "pr", .help = kPrHelp, .raw = cmd_pr, .verbs = kPrVerbs},
      // task reports an unknown verb with its missing-verb text and carries no hints.
      {.name = "task",
       .help = kTaskHelp,
       .value_flags = kTaskValueFlags,
       .bool_flags = kJsonFlag,
       .verbs = kTaskVerbs,
       .clip_verb = clip_arg,
       .missing_verb = "kelvo task <create|list|move|done>",
       .unknown_verb = "kelvo task <create|list|move|done>"},
      {.name = "label",
       .help = kLabelHelp,
       .value_flags = kLabelValueFlags,
       .bool_flags = kJsonFlag,
       .verbs = kRegistryVerbs<Label>,
       .missing_verb = "label <list|create|edit>",
       .unknown_verb = "label <list|create|edit>"},
      {.name = "milestone",
       .help = kMilestoneHelp,
       .value_flags = kMilestoneValueFlags,
       .bool_flags = kJsonFlag,
       .verbs = kRegistryVerbs<Milestone>,
       .missing_verb = "milestone <list|create|edit>",
       .unknown_verb = "milestone <list|create|edit>"},
      {.name = "ci",
       .help = kCiHelp,
       .value_flags = kJqFlag,
       .bool_flags = kCiBoolFlags,
       .verbs = kCiVerbs,
       .clip_verb = clip_arg,
       .missing_verb = "kelvo ci <run|list|view|log|rerun|cancel> (try: kelvo ci -h)",
       .unknown_verb = "unknown verb: {} (try: kelvo ci -h)",
       .hinted = true},
      {.name = "wiki",
       .help = kWikiHelp,
       .value_flags = kJqFlag,
       .bool_flags = kJsonFlag,
       .verbs = kWikiVerbs,
       .clip_verb = clip_short_line,
       .missing_verb = "kelvo wiki <get|put|list> <path> (try: kelvo wiki -h)",
       .unknown_verb = "unknown verb: {} (try: kelvo wiki -h)",
       .hinted = true},
      {.name = "release",
       .help = kReleaseHelp,
       .value_flags = kReleaseValueFlags,
       .bool_flags = kReleaseBoolFlags,
       .verbs = kReleaseVerbs,
       .clip_verb = clip_short_line,
       .missing_verb =
           "kelvo release <create|list|view|install> [ver|main] (try: kelvo release -h)",
       .unknown_verb = "unknown verb: {} (try: kelvo release -h)",
       .hinted = true},
      {.name = "merge", .help = kMergeHelp, .raw = cmd_merge},
      {.name = "init",
       .help = kInitHelp,
       .raw = [](const std::vector<std::string>& a, const fs::path&) { return cmd_init(a); }},
      {.name = "skill",
       .help = kSkillHelp,
       .raw = [](const std::vector<std::string>& a, const fs::path&) { return cmd_skill(a); }},
      {.name = "spec",
       .help = kSpecHelp,
       .raw = [](const std::vector<std::string>& a, const fs::path&) { return cmd_spec(a); }},
  };
  return table;
}

const VerbRoute* find_verb(const CommandRoute& c, SV verb) {
  const auto it = std::find_if(c.verbs.begin(), c.verbs.end(),
                               [&](const VerbRoute& v) { return v.name == verb; });
  return it == c.verbs.end() ? nullptr : &*it;
}

// The text for a help request. `first` is the command's first argument, taken unchanged.
SV help_for(const CommandRoute* c, SV first) {
  if (c == nullptr) return kUsageText;
  const VerbRoute* verb = find_verb(*c, first);
  return verb == nullptr || verb->help.empty() ? c->help : verb->help;
}

CliResult unknown_verb(const CommandRoute& c, SV shown) {
  std::string text(c.unknown_verb);
  if (const size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, shown);
  return usage_error(text);
}

FlagTable flag_table(const CommandRoute& c) {
  return flag_spec({c.value_flags.begin(), c.value_flags.end()},
                   {c.bool_flags.begin(), c.bool_flags.end()},
                   {c.repeated_flags.begin(), c.repeated_flags.end()});
}

// issue, task, wiki, ci, release: the verb is the first argument, clipped; the rest is parsed.
CliResult run_verb_command(const CommandRoute& c, const std::vector<std::string>& args,
                           const fs::path& root) {
  if (args.empty()) return usage_error(c.missing_verb);
  const std::string verb = c.clip_verb(args.front());
  if (verb.empty()) return unknown_verb(c, "<none>");
  const VerbRoute* route = verb.front() == '-' ? nullptr : find_verb(c, verb);
  if (route == nullptr) return unknown_verb(c, verb);
  auto parsed = parse_args({args.begin() + 1, args.end()}, flag_table(c));
  CliResult r = parsed.ok() ? route->run(*parsed, root) : forward_error(std::move(parsed));
  return c.hinted ? with_hint(std::move(r), c.name, verb) : r;
}

// label and milestone parse every argument, so flags may stand before the verb, which is the
// first positional word taken unchanged.
CliResult run_registry_command(const CommandRoute& c, const std::vector<std::string>& args,
                               const fs::path& root) {
  auto parsed = parse_args(args, flag_table(c));
  if (!parsed.ok()) return forward_error(std::move(parsed));
  const VerbRoute* route =
      parsed->positional.empty() ? nullptr : find_verb(c, parsed->positional.front());
  if (route == nullptr) return usage_error(c.missing_verb);
  return route->run(*parsed, root);
}

}  // namespace

std::span<const CommandRoute> command_routes() { return routes(); }

const CommandRoute* find_command(std::string_view word) {
  const std::span<const CommandRoute> table = routes();
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const CommandRoute& c) { return c.name == word; });
  return it == table.end() ? nullptr : &*it;
}

CliResult dispatch_command(const std::string& command, const std::vector<std::string>& args,
                           const std::filesystem::path& root) {
  const CommandRoute* c = find_command(command);
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return is_help_word(a); })) {
    write_stdout(help_for(c, args.front()));
    return {};
  }
  if (c == nullptr) return usage_error("unknown command: " + command);
  if (c->raw != nullptr) return c->raw(args, root);
  if (c->clip_verb == nullptr) return run_registry_command(*c, args, root);
  return run_verb_command(*c, args, root);
}

}  // namespace kelvo
