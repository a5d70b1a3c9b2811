// label list, create and edit over labels.md.
#include "tracker/label.h"

#include <algorithm>

#include "cli/output.h"
#include "core/json_views.h"
#include "core/store_io.h"
#include "tracker/registry.h"

namespace kelvo {

namespace {

CliResult print_label(const Args& args, const Label& l) {
  if (args_flag(args, "json")) {
    print_label_json(l, args_value(args, "jq"));
  } else {
    write_stdout(l.name + "\n");
  }
  return {};
}

}  // namespace

CliResult cmd_label_list(const Args& args, const fs::path& root) {
  auto loaded = load_labels(root);
  if (!loaded) return forward_error(std::move(loaded));
  std::vector<Label> labels = std::move(loaded).value();
  std::stable_sort(labels.begin(), labels.end(),
                   [](const Label& a, const Label& b) { return a.name < b.name; });
  if (args_flag(args, "json")) {
    std::string out;
    for (const Label& l : labels) {
      if (!out.empty()) out += '\n';
      out += label_json(l);
    }
    emit_json(labels.empty() ? "[]" : out, args_value(args, "jq"));
    return {};
  }
  if (labels.empty()) return {};
  std::vector<std::vector<std::string>> rows;
  for (const Label& l : labels) {
    rows.push_back({l.name, l.color.value_or("-"), l.description.value_or("")});
  }
  write_stdout(render_table(rows) + "\n");
  return {};
}

CliResult cmd_label_create(const Args& args, const fs::path& root) {
  auto name = require_label_name(args, "create");
  if (!name) return forward_error(std::move(name));
  // Held from the load to the save, so that concurrent changes to the registry all land.
  DirLock lock = lock_project_dir(root);
  auto loaded = load_labels(root);
  if (!loaded) return forward_error(std::move(loaded));
  std::vector<Label>& labels = *loaded;
  for (const Label& l : labels) {
    if (l.name == *name) return usage_error("label " + *name + ": exists");
  }
  Label l{*name, non_empty_value(args, "color"), description_flag(args)};
  labels.push_back(l);
  if (auto r = save_labels(root, labels); !r) return r;
  lock.release();
  return print_label(args, l);
}

CliResult cmd_label_edit(const Args& args, const fs::path& root) {
  auto name = require_label_name(args, "edit");
  if (!name) return forward_error(std::move(name));
  // Held from the load to the save, so that concurrent changes to the registry all land.
  DirLock lock = lock_project_dir(root);
  auto loaded = load_labels(root);
  if (!loaded) return forward_error(std::move(loaded));
  std::vector<Label>& labels = *loaded;
  auto it =
      std::find_if(labels.begin(), labels.end(), [&](const Label& l) { return l.name == *name; });
  if (it == labels.end()) return usage_error("label " + *name + ": not found");
  if (args_has_value(args, "color")) it->color = non_empty_value(args, "color");
  if (args_has_value(args, "description") || args_has_value(args, "desc")) {
    it->description = description_flag(args);
  }
  if (auto r = save_labels(root, labels); !r) return r;
  lock.release();
  return print_label(args, *it);
}

}  // namespace kelvo
