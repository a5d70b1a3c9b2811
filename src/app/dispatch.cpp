// Command routing: help requests, the routing table (handlers, verbs, how each command finds
// its verb, flag tables, verb helps, hints), the argument counts checked before a handler runs,
// and the "(try: ...)" hints on usage errors.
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
#include "workflow/light_gate.h"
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

// The hint of a usage error where no verb is known: " (try: kelvo <command> -h)".
CliResult with_command_hint(CliResult r, SV command) {
  if (r.ok()) return r;
  return Err<CliError>{
      with_try_hint(std::move(r).error(), "kelvo " + std::string(command) + " -h")};
}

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

// pr's verbs take the output options apart from the other arguments.
const VerbRoute kPrVerbs[] = {
    {"create", nullptr, kPrCreateHelp,
     [](const Args& a, const std::vector<std::string>& words, const fs::path& root) {
       return cmd_pr_create(a, words, root, args_flag(a, "json"), args_value(a, "jq"));
     }},
    {"diff", [](const Args& a, const fs::path& root) { return cmd_pr_diff(a.positional, root); },
     kPrDiffHelp},
    {"review",
     [](const Args& a, const fs::path& root) {
       return cmd_pr_review("review", a, root, args_flag(a, "json"), args_value(a, "jq"));
     },
     kPrReviewHelp},
    {"comment",
     [](const Args& a, const fs::path& root) {
       return cmd_pr_review("comment", a, root, args_flag(a, "json"), args_value(a, "jq"));
     },
     kPrCommentHelp},
    {"merge",
     [](const Args& a, const fs::path& root) {
       return cmd_pr_merge(a.positional, root, args_flag(a, "json"), args_value(a, "jq"));
     },
     kPrMergeHelp},
    {"close",
     [](const Args& a, const fs::path& root) {
       return cmd_pr_close(a.positional, root, args_flag(a, "json"), args_value(a, "jq"));
     },
     kPrCloseHelp},
    {"list",
     [](const Args& a, const fs::path& root) {
       return cmd_pr_list(a, root, args_flag(a, "json"), args_value(a, "jq"));
     },
     kPrListHelp},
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
constexpr SV kPrValueFlags[] = {"title", "body", "base", "head", "issue", "author", "state", "jq"};
constexpr SV kPrBoolFlags[] = {"json", "draft"};
constexpr SV kTaskValueFlags[] = {"title", "body", "column", "issue", "jq"};
constexpr SV kJqFlag[] = {"jq"};
constexpr SV kJsonFlag[] = {"json"};
constexpr SV kCiBoolFlags[] = {"json", "docker", "continue-on-error"};
constexpr SV kReleaseValueFlags[] = {"notes", "title", "jq"};
constexpr SV kReleaseBoolFlags[] = {"json", "dry-run"};
constexpr SV kLabelValueFlags[] = {"name", "color", "description", "desc", "jq"};
constexpr SV kMilestoneValueFlags[] = {"name", "state", "due", "description", "desc", "jq"};
constexpr SV kMergeValueFlags[] = {"base", "jq"};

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
      // pr takes flags before its verb, like label and milestone, but hints its usage errors.
      {.name = "pr",
       .help = kPrHelp,
       .value_flags = kPrValueFlags,
       .bool_flags = kPrBoolFlags,
       .verb_rule = VerbRule::FirstPositional,
       .verbs = kPrVerbs,
       .missing_verb = "pr <create|diff|review|comment|merge|close|list> (try: kelvo pr -h)",
       .unknown_verb = "unknown verb: {} (try: kelvo pr -h)",
       .hinted = true},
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
       .verb_rule = VerbRule::FirstPositional,
       .verbs = kRegistryVerbs<Label>,
       .missing_verb = "label <list|create|edit>",
       .unknown_verb = "label <list|create|edit>"},
      {.name = "milestone",
       .help = kMilestoneHelp,
       .value_flags = kMilestoneValueFlags,
       .bool_flags = kJsonFlag,
       .verb_rule = VerbRule::FirstPositional,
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
      {.name = "merge",
       .help = kMergeHelp,
       .value_flags = kMergeValueFlags,
       .bool_flags = kJsonFlag,
       .verb_rule = VerbRule::None,
       .run = [](const Args& a, const fs::path& root) -> CliResult {
         if (a.positional.size() != 1) return usage_error("kelvo merge <folder|zip|branch-name>");
         return cmd_merge(a, root, a.positional[0]);
       },
       .hinted = true},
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

CliResult run_verb(const VerbRoute& route, const Args& parsed,
                   const std::vector<std::string>& words, const fs::path& root) {
  return route.run != nullptr ? route.run(parsed, root) : route.run_on_words(parsed, words, root);
}

// VerbRule::FirstArgument (issue, task, wiki, ci, release).
CliResult run_first_argument_verb(const CommandRoute& c, const std::vector<std::string>& args,
                                  const fs::path& root) {
  if (args.empty()) return usage_error(c.missing_verb);
  const std::string verb = c.clip_verb(args.front());
  if (verb.empty()) return unknown_verb(c, "<none>");
  const VerbRoute* route = verb.front() == '-' ? nullptr : find_verb(c, verb);
  if (route == nullptr) return unknown_verb(c, verb);
  auto parsed = parse_args({args.begin() + 1, args.end()}, flag_table(c));
  CliResult r =
      parsed.ok() ? run_verb(*route, *parsed, args, root) : forward_error(std::move(parsed));
  return c.hinted ? with_hint(std::move(r), c.name, verb) : r;
}

// The verb a parse error is hinted with under VerbRule::FirstPositional: the first argument
// that is not flag-like, when it is one of the command's verbs.
const VerbRoute* verb_before_parse(const CommandRoute& c, const std::vector<std::string>& args) {
  for (const std::string& word : args) {
    if (word.empty()) return nullptr;
    if (word.front() != '-') return find_verb(c, word);
  }
  return nullptr;
}

// VerbRule::FirstPositional (pr, label, milestone).
CliResult run_first_positional_verb(const CommandRoute& c, const std::vector<std::string>& args,
                                    const fs::path& root) {
  auto parsed = parse_args(args, flag_table(c));
  if (!parsed.ok()) {
    CliResult r = forward_error(std::move(parsed));
    if (!c.hinted) return r;
    const VerbRoute* named = verb_before_parse(c, args);
    return named != nullptr ? with_hint(std::move(r), c.name, named->name)
                            : with_command_hint(std::move(r), c.name);
  }
  if (parsed->positional.empty()) return usage_error(c.missing_verb);
  const std::string& verb = parsed->positional.front();
  const VerbRoute* route = find_verb(c, verb);
  if (route == nullptr) return unknown_verb(c, verb);
  CliResult r = run_verb(*route, *parsed, args, root);
  return c.hinted ? with_hint(std::move(r), c.name, verb) : r;
}

// VerbRule::None (merge).
CliResult run_without_verb(const CommandRoute& c, const std::vector<std::string>& args,
                           const fs::path& root) {
  auto parsed = parse_args(args, flag_table(c));
  CliResult r = parsed.ok() ? c.run(*parsed, root) : forward_error(std::move(parsed));
  return c.hinted ? with_command_hint(std::move(r), c.name) : r;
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
  switch (c->verb_rule) {
    case VerbRule::FirstArgument:
      return run_first_argument_verb(*c, args, root);
    case VerbRule::FirstPositional:
      return run_first_positional_verb(*c, args, root);
    case VerbRule::None:
      break;
  }
  return run_without_verb(*c, args, root);
}

}  // namespace kelvo
