// milestone list, create and edit over milestones.md.
#include "tracker/milestone.h"

#include "cli/output.h"
#include "core/json_views.h"
#include "tracker/registry.h"
#include "tracker/registry_verbs.h"

namespace kelvo {

namespace {

CliResult apply_milestone_flags(const Args& args, Milestone& m) {
  if (auto state = args_value(args, "state")) {
    auto checked = check_milestone_state(*state);
    if (!checked) return forward_error(std::move(checked));
    m.state = *checked;
  }
  if (args_has_value(args, "due")) m.due = non_empty_value(args, "due");
  if (args_has_value(args, "description") || args_has_value(args, "desc")) {
    m.description = description_flag(args);
  }
  return {};
}

const RegistryVerbs<Milestone> kMilestones = {
    .command = "milestone",
    .load = load_milestones,
    .save = save_milestones,
    .json = milestone_json,
    .print_json = print_milestone_json,
    .row =
        [](const Milestone& m) {
          return std::vector<std::string>{m.name, m.state, m.due.value_or("-"),
                                          m.description.value_or("")};
        },
    .apply_flags = apply_milestone_flags,
};

}  // namespace

CliResult cmd_milestone_list(const Args& args, const fs::path& root) {
  return registry_list(kMilestones, args, root);
}

CliResult cmd_milestone_create(const Args& args, const fs::path& root) {
  return registry_change(kMilestones, "create", args, root);
}

CliResult cmd_milestone_edit(const Args& args, const fs::path& root) {
  return registry_change(kMilestones, "edit", args, root);
}

}  // namespace kelvo
