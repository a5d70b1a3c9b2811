// Loading and saving labels.md and milestones.md.
#include "tracker/registry.h"

#include <span>

#include "cli/output.h"
#include "core/entity.h"
#include "core/store_io.h"
#include "core/text.h"
#include "core/yaml_scalar.h"

namespace kelvo {

namespace {

constexpr std::string_view kLabelsFile = "labels.md";
constexpr std::string_view kMilestonesFile = "milestones.md";

// The registry's records and the unknown-key warnings to print once it has loaded.
template <typename T>
struct LoadedRegistry {
  std::vector<T> records;
  std::vector<std::string> warnings;
};

template <typename T>
CliValue<LoadedRegistry<T>> load_registry(const fs::path& root, std::string_view file) {
  const std::string label(file);
  auto bytes = read_entity_bytes(root, fs::path(label));
  if (!bytes) {
    if (bytes.error().kind == CoreErrorKind::NotFound) return LoadedRegistry<T>{};
    return core_error_to_cli(bytes.error());
  }
  const std::string& text = *bytes;
  if (!is_utf8(text)) return cli_error(label + ": not utf-8");
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty() || trimmed == "[]") return LoadedRegistry<T>{};
  if (auto r = check_indent_depth(text, label); !r) return core_error_to_cli(r.error());
  if (auto r = check_flow_and_alias_caps(text, label); !r) return core_error_to_cli(r.error());
  auto value = parse_capped_yaml(text, label);
  if (!value) return core_error_to_cli(value.error());
  LoadedRegistry<T> out;
  if (value->is_sequence()) {
    for (const YamlValue& item : value->as_sequence()) {
      for (auto& w : unknown_field_warnings(item, known_keys<T>())) {
        out.warnings.push_back(std::move(w));
      }
    }
  }
  auto records = records_from_yaml<T>(*value);
  if (!records) return core_error_to_cli(deserialize_error_to_core(label, records.error().message));
  out.records = std::move(records).value();
  return out;
}

void append_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += yaml_scalar(value);
  out += '\n';
}

CliResult save_registry(const fs::path& root, std::string_view file, const std::string& text) {
  auto r = write_entity_atomic(root, fs::path(std::string(file)), text);
  if (!r) return core_error_to_cli(r.error());
  return {};
}

}  // namespace

CliValue<std::vector<Label>> load_labels(const fs::path& root) {
  auto loaded = load_registry<Label>(root, kLabelsFile);
  if (!loaded) return forward_error(std::move(loaded));
  print_entity_warnings(kLabelsFile, loaded->warnings, std::nullopt);
  return std::move(loaded->records);
}

CliValue<std::vector<Milestone>> load_milestones(const fs::path& root) {
  auto loaded = load_registry<Milestone>(root, kMilestonesFile);
  if (!loaded) return forward_error(std::move(loaded));
  for (const Milestone& m : loaded->records) {
    if (auto r = validate_milestone_state(m.state); !r) return core_error_to_cli(r.error());
  }
  print_entity_warnings(kMilestonesFile, loaded->warnings, std::nullopt);
  return std::move(loaded->records);
}

std::string render_labels(const std::vector<Label>& labels) {
  if (labels.empty()) return "[]\n";
  std::string out;
  for (const Label& l : labels) {
    append_line(out, "- name: ", l.name);
    if (l.color) append_line(out, "  color: ", *l.color);
    if (l.description) append_line(out, "  description: ", *l.description);
  }
  return out;
}

std::string render_milestones(const std::vector<Milestone>& milestones) {
  if (milestones.empty()) return "[]\n";
  std::string out;
  for (const Milestone& m : milestones) {
    append_line(out, "- name: ", m.name);
    append_line(out, "  state: ", m.state);
    if (m.due) append_line(out, "  due: ", *m.due);
    if (m.description) append_line(out, "  description: ", *m.description);
  }
  return out;
}

CliResult save_labels(const fs::path& root, const std::vector<Label>& labels) {
  return save_registry(root, kLabelsFile, render_labels(labels));
}

CliResult save_milestones(const fs::path& root, const std::vector<Milestone>& milestones) {
  return save_registry(root, kMilestonesFile, render_milestones(milestones));
}

std::optional<std::string> non_empty_value(const Args& args, std::string_view name) {
  auto v = args_value(args, name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

CliValue<std::string> require_registry_name(const Args& args, std::string_view command,
                                            std::string_view verb) {
  if (auto name = non_empty_value(args, "name")) return std::move(*name);
  if (args.positional.size() > 1 && !args.positional[1].empty()) return args.positional[1];
  return usage_error(std::string(command) + " " + std::string(verb) + " --name <name>");
}

std::optional<std::string> description_flag(const Args& args) {
  if (args_has_value(args, "description")) return non_empty_value(args, "description");
  return non_empty_value(args, "desc");
}

CliValue<std::string> check_milestone_state(std::string_view state) {
  if (state == "open" || state == "closed") return std::string(state);
  return usage_error("milestone --state <open|closed>");
}

}  // namespace kelvo
