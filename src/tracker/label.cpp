// label list, create and edit over labels.md.
#include "tracker/label.h"

#include "cli/output.h"
#include "core/json_views.h"
#include "tracker/registry.h"
#include "tracker/registry_verbs.h"

namespace kelvo {

namespace {

CliResult apply_label_flags(const Args& args, Label& l) {
  if (args_has_value(args, "color")) l.color = non_empty_value(args, "color");
  if (args_has_value(args, "description") || args_has_value(args, "desc")) {
    l.description = description_flag(args);
  }
  return {};
}

const RegistryVerbs<Label> kLabels = {
    .command = "label",
    .load = load_labels,
    .save = save_labels,
    .json = label_json,
    .print_json = print_label_json,
    .row =
        [](const Label& l) {
          return std::vector<std::string>{l.name, l.color.value_or("-"),
                                          l.description.value_or("")};
        },
    .apply_flags = apply_label_flags,
};

}  // namespace

CliResult cmd_label_list(const Args& args, const fs::path& root) {
  return registry_list(kLabels, args, root);
}

CliResult cmd_label_create(const Args& args, const fs::path& root) {
  return registry_change(kLabels, "create", args, root);
}

CliResult cmd_label_edit(const Args& args, const fs::path& root) {
  return registry_change(kLabels, "edit", args, root);
}

}  // namespace kelvo
