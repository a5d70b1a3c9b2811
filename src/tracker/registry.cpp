// labels.md and milestones.md: loading, saving and the three verbs, over each registry's
// description.
#include "tracker/registry.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "cli/output.h"
#include "core/entity.h"
#include "core/json_views.h"
#include "core/store_io.h"
#include "core/text.h"
#include "core/yaml_scalar.h"

namespace kelvo {

namespace {

// How the verbs' flags set one field of a record besides its name.
enum class FlagRule {
  Text,         // --<field>: a non-empty value sets it, an empty one removes it
  Description,  // --description, else --desc, as description_flag reads them
  Checked,      // --<field>: its value once `check` passes it
};

// One field besides the name: its flag and, for an optional one, its table cell when absent.
struct FieldUse {
  std::string_view field;
  FlagRule flag;
  std::string_view absent_cell = {};
  CliValue<std::string> (*check)(std::string_view) = nullptr;
};

// "open" or "closed", else the usage error.
CliValue<std::string> check_milestone_state(std::string_view state) {
  if (state == "open" || state == "closed") return std::string(state);
  return usage_error("milestone --state <open|closed>");
}

// What sets one registry apart from the other.
template <typename T>
struct Registry;

template <>
struct Registry<Label> {
  static constexpr std::string_view kCommand = "label";
  static constexpr std::string_view kFile = "labels.md";
  static constexpr FieldUse kFields[] = {
      {"color", FlagRule::Text, "-"},
      {"description", FlagRule::Description, ""},
  };
  static std::string json(const Label& l) { return label_json(l); }
  static void print_json(const Label& l, const JqExpr& jq) { print_label_json(l, jq); }
};

template <>
struct Registry<Milestone> {
  static constexpr std::string_view kCommand = "milestone";
  static constexpr std::string_view kFile = "milestones.md";
  static constexpr FieldUse kFields[] = {
      {"state", FlagRule::Checked, {}, check_milestone_state},
      {"due", FlagRule::Text, "-"},
      {"description", FlagRule::Description, ""},
  };
  static std::string json(const Milestone& m) { return milestone_json(m); }
  static void print_json(const Milestone& m, const JqExpr& jq) { print_milestone_json(m, jq); }
};

template <typename T>
constexpr const FieldUse* use_of(std::string_view field) {
  for (const FieldUse& use : Registry<T>::kFields) {
    if (use.field == field) return &use;
  }
  return nullptr;
}

constexpr std::string_view kNameField = "name";

template <typename V>
inline constexpr bool kOptionalText = std::is_same_v<V, std::optional<std::string>>;

// Every field of the record type but the name has its use, and the use fits the field: a
// flag that removes a value only for an optional one, a checked value only for a required one.
template <typename T>
constexpr bool uses_fit_fields() {
  bool fit = true;
  auto check = [&](const auto& f) {
    if (f.name == kNameField) return;
    const FieldUse* use = use_of<T>(f.name);
    using V = std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>;
    if (use == nullptr) {
      fit = false;
    } else if constexpr (kOptionalText<V>) {
      fit = fit && use->flag != FlagRule::Checked;
    } else {
      fit = fit && std::is_same_v<V, std::string> && use->flag == FlagRule::Checked &&
            use->check != nullptr;
    }
  };
  std::apply([&](const auto&... f) { (check(f), ...); }, RecordTraits<T>::kFields);
  return fit;
}
static_assert(uses_fit_fields<Label>());
static_assert(uses_fit_fields<Milestone>());

// Calls `visit(field, use, value)` for each field of `record` after its name, in the
// record's order; `value` is a reference to the record's member.
template <typename T, typename R, typename F>
void for_each_field(R& record, F&& visit) {
  auto one = [&](const auto& f) {
    if (f.name == kNameField) return;
    visit(f.name, *use_of<T>(f.name), record.*(f.member));
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, RecordTraits<T>::kFields);
}

// The value of a field, when it has one.
const std::string* value_of(const std::string& v) { return &v; }
const std::string* value_of(const std::optional<std::string>& v) { return v ? &*v : nullptr; }

// A flag's value when it is present and non-empty.
std::optional<std::string> non_empty_value(const Args& args, std::string_view name) {
  auto v = args_value(args, name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// --description when present, else --desc; an empty value means no description.
std::optional<std::string> description_flag(const Args& args) {
  if (args_has_value(args, "description")) return non_empty_value(args, "description");
  return non_empty_value(args, "desc");
}

// --name when non-empty, else the word after the verb when non-empty; else the usage error
// "<command> <verb> --name <name>". Names are taken as typed.
template <typename T>
CliValue<std::string> require_name(const Args& args, std::string_view verb) {
  if (auto name = non_empty_value(args, "name")) return std::move(*name);
  if (args.positional.size() > 1 && !args.positional[1].empty()) return args.positional[1];
  return usage_error(std::string(Registry<T>::kCommand) + " " + std::string(verb) +
                     " --name <name>");
}

// Sets a new or an existing record's fields from the verb's flags; a usage error stops the
// verb before anything is saved.
template <typename T>
CliResult apply_flags(const Args& args, T& record) {
  CliResult result;
  for_each_field<T>(record, [&](std::string_view field, const FieldUse& use, auto& value) {
    if (!result) return;
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (kOptionalText<V>) {
      if (use.flag == FlagRule::Description) {
        if (args_has_value(args, "description") || args_has_value(args, "desc")) {
          value = description_flag(args);
        }
      } else if (args_has_value(args, field)) {
        value = non_empty_value(args, field);
      }
    } else if (auto given = args_value(args, field)) {
      auto checked = use.check(*given);
      if (!checked) {
        result = forward_error(std::move(checked));
      } else {
        value = std::move(*checked);
      }
    }
  });
  return result;
}

template <typename T>
std::vector<std::string> table_row(const T& record) {
  std::vector<std::string> row{shown(record.name)};
  for_each_field<T>(record, [&](std::string_view, const FieldUse& use, const auto& value) {
    const std::string* v = value_of(value);
    row.push_back(v != nullptr ? shown(*v) : std::string(use.absent_cell));
  });
  return row;
}

void append_line(std::string& out, std::string_view prefix, std::string_view key,
                 std::string_view value) {
  out += prefix;
  out += key;
  out += ": ";
  out += yaml_scalar(value);
  out += '\n';
}

template <typename T>
CliResult registry_change(std::string_view verb, const Args& args, const fs::path& root) {
  const bool create = verb == "create";
  auto name = require_name<T>(args, verb);
  if (!name) return forward_error(std::move(name));
  // Held from the load to the save, so that concurrent changes to the registry all land.
  auto lock = lock_project_dir(root);
  if (!lock) return core_error_to_cli(lock.error());
  auto loaded = load_registry<T>(root);
  if (!loaded) return forward_error(std::move(loaded));
  std::vector<T>& records = *loaded;
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const T& record) { return record.name == *name; });
  const std::string named = std::string(Registry<T>::kCommand) + " " + *name;
  if (create && it != records.end()) return usage_error(named + ": exists");
  if (!create && it == records.end()) return usage_error(named + ": not found");
  T added;
  added.name = *name;
  T& record = create ? added : *it;
  if (auto applied = apply_flags(args, record); !applied) return applied;
  if (create) records.push_back(record);
  if (auto saved = save_registry(root, records); !saved) return saved;
  lock->release();
  if (args_flag(args, "json")) {
    Registry<T>::print_json(record, args_value(args, "jq"));
  } else {
    write_stdout(shown(record.name) + "\n");
  }
  return {};
}

}  // namespace

template <typename T>
CliValue<std::vector<T>> load_registry(const fs::path& root) {
  const std::string label(Registry<T>::kFile);
  auto bytes = read_entity_bytes(root, fs::path(label));
  if (!bytes) {
    if (bytes.error().kind == CoreErrorKind::NotFound) return std::vector<T>{};
    return core_error_to_cli(bytes.error());
  }
  const std::string& text = *bytes;
  if (!is_utf8(text)) return cli_error(label + ": not utf-8");
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty() || trimmed == "[]") return std::vector<T>{};
  if (auto r = check_indent_depth(text, label); !r) return core_error_to_cli(r.error());
  if (auto r = check_flow_and_alias_caps(text, label); !r) return core_error_to_cli(r.error());
  auto value = parse_capped_yaml(text, label);
  if (!value) return core_error_to_cli(value.error());
  std::vector<std::string> warnings;
  if (value->is_sequence()) {
    for (const YamlValue& item : value->as_sequence()) {
      for (auto& w : unknown_field_warnings(item, known_keys<T>()))
        warnings.push_back(std::move(w));
    }
  }
  auto records = records_from_yaml<T>(*value);
  if (!records) return core_error_to_cli(deserialize_error_to_core(label, records.error().message));
  // A milestone's state is checked here; a label has nothing to check.
  for (const T& record : *records) {
    if (auto r = validate_record(record, label); !r) return core_error_to_cli(r.error());
  }
  print_entity_warnings(label, warnings, std::nullopt);
  return std::move(records).value();
}

template <typename T>
std::string render_registry(const std::vector<T>& records) {
  if (records.empty()) return "[]\n";
  std::string out;
  for (const T& record : records) {
    append_line(out, "- ", kNameField, record.name);
    for_each_field<T>(record, [&](std::string_view field, const FieldUse&, const auto& value) {
      if (const std::string* v = value_of(value)) append_line(out, "  ", field, *v);
    });
  }
  return out;
}

template <typename T>
CliResult save_registry(const fs::path& root, const std::vector<T>& records) {
  auto r = write_entity_atomic(root, fs::path(std::string(Registry<T>::kFile)),
                               render_registry(records));
  if (!r) return core_error_to_cli(r.error());
  return {};
}

template <typename T>
CliResult cmd_registry_list(const Args& args, const fs::path& root) {
  auto loaded = load_registry<T>(root);
  if (!loaded) return forward_error(std::move(loaded));
  std::vector<T> records = std::move(loaded).value();
  std::stable_sort(records.begin(), records.end(),
                   [](const T& a, const T& b) { return a.name < b.name; });
  if (args_flag(args, "json")) {
    std::string out;
    for (const T& record : records) {
      if (!out.empty()) out += '\n';
      out += Registry<T>::json(record);
    }
    emit_json(records.empty() ? "[]" : out, args_value(args, "jq"));
    return {};
  }
  if (records.empty()) return {};
  std::vector<std::vector<std::string>> rows;
  for (const T& record : records) rows.push_back(table_row(record));
  write_stdout(render_table(rows) + "\n");
  return {};
}

template <typename T>
CliResult cmd_registry_create(const Args& args, const fs::path& root) {
  return registry_change<T>("create", args, root);
}

template <typename T>
CliResult cmd_registry_edit(const Args& args, const fs::path& root) {
  return registry_change<T>("edit", args, root);
}

#define KELVO_REGISTRY(T)                                                      \
  template CliValue<std::vector<T>> load_registry<T>(const fs::path&);         \
  template std::string render_registry<T>(const std::vector<T>&);              \
  template CliResult save_registry<T>(const fs::path&, const std::vector<T>&); \
  template CliResult cmd_registry_list<T>(const Args&, const fs::path&);       \
  template CliResult cmd_registry_create<T>(const Args&, const fs::path&);     \
  template CliResult cmd_registry_edit<T>(const Args&, const fs::path&);
KELVO_REGISTRY(Label)
KELVO_REGISTRY(Milestone)
#undef KELVO_REGISTRY

}  // namespace kelvo
