// milestone list, create and edit over milestones.md.
#include "tracker/milestone.h"

#include <algorithm>

#include "cli/output.h"
#include "core/json_views.h"
#include "core/store_io.h"
#include "tracker/registry.h"

namespace kelvo {

namespace {

CliResult print_milestone(const Args& args, const Milestone& m) {
  if (args_flag(args, "json")) {
    print_milestone_json(m, args_value(args, "jq"));
  } else {
    write_stdout(m.name + "\n");
  }
  return {};
}

}  // namespace

CliResult cmd_milestone_list(const Args& args, const fs::path& root) {
  auto loaded = load_milestones(root);
  if (!loaded) return forward_error(std::move(loaded));
  std::vector<Milestone> milestones = std::move(loaded).value();
  std::stable_sort(milestones.begin(), milestones.end(),
                   [](const Milestone& a, const Milestone& b) { return a.name < b.name; });
  if (args_flag(args, "json")) {
    std::string out;
    for (const Milestone& m : milestones) {
      if (!out.empty()) out += '\n';
      out += milestone_json(m);
    }
    emit_json(milestones.empty() ? "[]" : out, args_value(args, "jq"));
    return {};
  }
  if (milestones.empty()) return {};
  std::vector<std::vector<std::string>> rows;
  for (const Milestone& m : milestones) {
    rows.push_back({m.name, m.state, m.due.value_or("-"), m.description.value_or("")});
  }
  write_stdout(render_table(rows) + "\n");
  return {};
}

CliResult cmd_milestone_create(const Args& args, const fs::path& root) {
  auto name = require_milestone_name(args, "create");
  if (!name) return forward_error(std::move(name));
  // Held from the load to the save, so that concurrent changes to the registry all land.
  DirLock lock = lock_project_dir(root);
  auto loaded = load_milestones(root);
  if (!loaded) return forward_error(std::move(loaded));
  std::vector<Milestone>& milestones = *loaded;
  for (const Milestone& m : milestones) {
    if (m.name == *name) return usage_error("milestone " + *name + ": exists");
  }
  Milestone m;
  m.name = *name;
  if (auto state = args_value(args, "state")) {
    auto checked = check_milestone_state(*state);
    if (!checked) return forward_error(std::move(checked));
    m.state = *checked;
  }
  m.due = non_empty_value(args, "due");
  m.description = description_flag(args);
  milestones.push_back(m);
  if (auto r = save_milestones(root, milestones); !r) return r;
  lock.release();
  return print_milestone(args, m);
}

CliResult cmd_milestone_edit(const Args& args, const fs::path& root) {
  auto name = require_milestone_name(args, "edit");
  if (!name) return forward_error(std::move(name));
  // Held from the load to the save, so that concurrent changes to the registry all land.
  DirLock lock = lock_project_dir(root);
  auto loaded = load_milestones(root);
  if (!loaded) return forward_error(std::move(loaded));
  std::vector<Milestone>& milestones = *loaded;
  auto it = std::find_if(milestones.begin(), milestones.end(),
                         [&](const Milestone& m) { return m.name == *name; });
  if (it == milestones.end()) return usage_error("milestone " + *name + ": not found");
  if (auto state = args_value(args, "state")) {
    auto checked = check_milestone_state(*state);
    if (!checked) return forward_error(std::move(checked));
    it->state = *checked;
  }
  if (args_has_value(args, "due")) it->due = non_empty_value(args, "due");
  if (args_has_value(args, "description") || args_has_value(args, "desc")) {
    it->description = description_flag(args);
  }
  if (auto r = save_milestones(root, milestones); !r) return r;
  lock.release();
  return print_milestone(args, *it);
}

}  // namespace kelvo
