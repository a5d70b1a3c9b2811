// Command routing: help requests, the command and verb tables, the flag tables, the argument
// counts checked before a handler runs, and the "(try: ...)" hints on usage errors.
#include "cli/dispatch.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "cli/args.h"
#include "cli/cmd/commands.h"
#include "cli/frame.h"
#include "cli/help.h"
#include "cli/output.h"
#include "core/records.h"
#include "core/text.h"

namespace kelvo {

namespace {

bool is_help_word(std::string_view w) { return w == "-h" || w == "--help"; }

// The text for a help request. `first` is the command's first argument.
std::string_view help_for(std::string_view command, std::string_view first) {
  const std::optional<std::string_view> cmd_help = command_help(command);
  if (!cmd_help) return kUsageText;
  if (!first.empty() && first.front() == '-') return *cmd_help;
  std::optional<std::string_view> verb_help;
  if (command == "issue") {
    verb_help = issue_verb_help(first);
  } else if (command == "pr") {
    verb_help = pr_verb_help(first);
  } else if (command == "ci") {
    verb_help = ci_verb_help(first);
  } else if (command == "wiki") {
    verb_help = wiki_verb_help(first);
  } else if (command == "release") {
    verb_help = release_verb_help(first);
  }
  return verb_help ? *verb_help : *cmd_help;
}

}  // namespace

CliResult with_hint(CliResult r, std::string_view command, std::string_view verb) {
  if (r.ok()) return r;
  CliError& e = r.error();
  if (e.kind != CliErrorKind::Usage || e.message.find("(try:") != std::string::npos) return r;
  e.message += " (try: kelvo ";
  e.message += command;
  e.message += ' ';
  e.message += verb;
  e.message += " --help)";
  return r;
}

namespace {

// The five commands whose first argument is a verb matched here.
struct VerbCommand {
  std::string_view name;
  std::string (*clip_verb)(std::string_view);
  std::vector<std::string_view> verbs;
  std::string_view missing_verb;
  // Only `task` reports an unknown verb with its missing-verb text and carries no hints.
  bool hinted;
  std::vector<std::string_view> value_flags;
  std::vector<std::string_view> bool_flags;
};

const std::array<VerbCommand, 5>& verb_commands() {
  static const std::array<VerbCommand, 5> table = {{
      {"issue",
       clip_arg,
       {"create", "list", "view", "comment", "close", "reopen", "assign", "label", "edit"},
       "kelvo issue <verb> [flags] (try: kelvo issue -h)",
       true,
       {"title", "body", "body-file", "label", "assignee", "milestone", "state", "search", "author",
        "jq"},
       {"json", "remove"}},
      {"task",
       clip_arg,
       {"create", "list", "move", "done"},
       "kelvo task <create|list|move|done>",
       false,
       {"title", "body", "column", "issue", "jq"},
       {"json"}},
      {"wiki",
       clip_short_line,
       {"get", "put", "list"},
       "kelvo wiki <get|put|list> <path> (try: kelvo wiki -h)",
       true,
       {"jq"},
       {"json"}},
      {"ci",
       clip_arg,
       {"run", "list", "view", "log", "rerun", "cancel"},
       "kelvo ci <run|list|view|log|rerun|cancel> (try: kelvo ci -h)",
       true,
       {"jq"},
       {"json", "docker", "continue-on-error"}},
      {"release",
       clip_short_line,
       {"create", "list", "view", "install"},
       "kelvo release <create|list|view|install> [ver|main] (try: kelvo release -h)",
       true,
       {"notes", "title", "jq"},
       {"json", "dry-run"}},
  }};
  return table;
}

CliResult route_issue(std::string_view verb, const Args& a, const fs::path& root) {
  if (verb == "create") return cmd_issue_create(a, root);
  if (verb == "list") return cmd_issue_list(a, root);
  if (verb == "view") return cmd_issue_view(a, root);
  if (verb == "comment") return cmd_issue_comment(a, root);
  if (verb == "close") return cmd_issue_set_state(a, root, "closed");
  if (verb == "reopen") return cmd_issue_set_state(a, root, "open");
  if (verb == "assign") return cmd_issue_assign(a, root);
  if (verb == "label") return cmd_issue_label(a, root);
  return cmd_issue_edit(a, root);
}

CliResult route_task(std::string_view verb, const Args& a, const fs::path& root) {
  if (verb == "create") return cmd_task_create(a, root);
  if (verb == "list") return cmd_task_list(a, root);
  if (verb == "move") return cmd_task_move(a, root);
  return cmd_task_done(a, root);
}

CliResult route_wiki(std::string_view verb, const Args& a, const fs::path& root) {
  const auto& p = a.positional;
  if (verb == "get") {
    if (p.size() != 1) return usage_error("kelvo wiki get <path>");
    return cmd_wiki_get(a, root, p[0]);
  }
  if (verb == "put") {
    if (p.empty() || p.size() > 2) return usage_error("kelvo wiki put <path> [-]");
    return cmd_wiki_put(a, root, p[0], p.size() == 2 ? p[1] : std::string("-"));
  }
  return cmd_wiki_list(a, root);
}

CliResult route_ci(std::string_view verb, const Args& a, const fs::path& root) {
  const auto& p = a.positional;
  if (verb == "run") {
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
  }
  if (verb == "list") return cmd_ci_list(a, root);
  if (verb == "view") {
    if (p.size() != 1) return usage_error("kelvo ci view <run>");
    return cmd_ci_view(a, root, p[0]);
  }
  if (verb == "log") {
    if (p.empty() || p.size() > 2) return usage_error("kelvo ci log <run> [step]");
    return cmd_ci_log(a, root, p);
  }
  if (verb == "rerun") {
    if (p.size() > 1) return usage_error("kelvo ci rerun [run]");
    return cmd_ci_rerun(a, root);
  }
  if (!p.empty()) return usage_error("kelvo ci cancel");
  return cmd_ci_cancel(a, root);
}

CliResult route_release(std::string_view verb, const Args& a, const fs::path& root) {
  const auto& p = a.positional;
  if (verb == "create") return cmd_release_create(a, root);
  if (verb == "list") return cmd_release_list(a, root);
  if (verb == "view") {
    if (p.size() != 1) return usage_error("kelvo release view <ver>");
    return cmd_release_view(a, root, p[0]);
  }
  if (p.size() > 1) return usage_error("kelvo release install [ver|main] [--dry-run]");
  return cmd_release_install(a, root);
}

CliResult run_verb_command(const VerbCommand& c, const std::vector<std::string>& args,
                           const fs::path& root) {
  const auto unknown = [&](std::string_view shown) -> CliResult {
    if (!c.hinted) return usage_error(c.missing_verb);
    return usage_error("unknown verb: " + std::string(shown) + " (try: kelvo " +
                       std::string(c.name) + " -h)");
  };
  if (args.empty()) return usage_error(c.missing_verb);
  const std::string verb = c.clip_verb(args.front());
  if (verb.empty()) return unknown("<none>");
  if (verb.front() == '-' || std::find(c.verbs.begin(), c.verbs.end(), verb) == c.verbs.end()) {
    return unknown(verb);
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  auto parsed = parse_args(rest, flag_spec(c.value_flags, c.bool_flags));
  CliResult r;
  if (!parsed.ok()) {
    r = Err<CliError>{std::move(parsed).error()};
  } else if (c.name == "issue") {
    r = route_issue(verb, *parsed, root);
  } else if (c.name == "task") {
    r = route_task(verb, *parsed, root);
  } else if (c.name == "wiki") {
    r = route_wiki(verb, *parsed, root);
  } else if (c.name == "ci") {
    r = route_ci(verb, *parsed, root);
  } else {
    r = route_release(verb, *parsed, root);
  }
  return c.hinted ? with_hint(std::move(r), c.name, verb) : r;
}

// `label` and `milestone` parse every argument, so flags may stand before the verb.
CliResult run_registry_command(std::string_view name, const std::vector<std::string>& args,
                               const fs::path& root) {
  const bool is_label = name == "label";
  const FlagTable table =
      is_label ? flag_spec({"name", "color", "description", "desc", "jq"}, {"json"})
               : flag_spec({"name", "state", "due", "description", "desc", "jq"}, {"json"});
  auto parsed = parse_args(args, table);
  if (!parsed.ok()) return Err<CliError>{std::move(parsed).error()};
  return is_label ? cmd_label(*parsed, root) : cmd_milestone(*parsed, root);
}

}  // namespace

CliResult dispatch_command(const std::string& command, const std::vector<std::string>& args,
                           const std::filesystem::path& root) {
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return is_help_word(a); })) {
    write_stdout(help_for(command, args.front()));
    return {};
  }
  if (command == "pr") return cmd_pr(args, root);
  if (command == "merge") return cmd_merge(args, root);
  if (command == "init") return cmd_init(args);
  if (command == "spec") return cmd_spec(args);
  if (command == "skill") return cmd_skill(args);
  if (command == "label" || command == "milestone") {
    return run_registry_command(command, args, root);
  }
  for (const VerbCommand& c : verb_commands()) {
    if (c.name == command) return run_verb_command(c, args, root);
  }
  return usage_error("unknown command: " + command);
}

}  // namespace kelvo
