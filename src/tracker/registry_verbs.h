// The list, create and edit verbs that label and milestone share, each over its registry's
// description: how it loads, saves, prints and takes its flags.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/cli_error.h"
#include "cli/output.h"
#include "core/store_io.h"
#include "tracker/registry.h"

namespace kelvo {

namespace fs = std::filesystem;

template <typename T>
struct RegistryVerbs {
  std::string_view command;  // "label" or "milestone"
  CliValue<std::vector<T>> (*load)(const fs::path& root);
  CliResult (*save)(const fs::path& root, const std::vector<T>& records);
  std::string (*json)(const T& record);
  void (*print_json)(const T& record, const JqExpr& jq);
  std::vector<std::string> (*row)(const T& record);
  // Sets a new or an existing record's fields from the verb's flags; a usage error stops the
  // verb before anything is saved.
  CliResult (*apply_flags)(const Args& args, T& record);
};

template <typename T>
CliResult registry_list(const RegistryVerbs<T>& r, const Args& args, const fs::path& root) {
  auto loaded = r.load(root);
  if (!loaded) return forward_error(std::move(loaded));
  std::vector<T> records = std::move(loaded).value();
  std::stable_sort(records.begin(), records.end(),
                   [](const T& a, const T& b) { return a.name < b.name; });
  if (args_flag(args, "json")) {
    std::string out;
    for (const T& record : records) {
      if (!out.empty()) out += '\n';
      out += r.json(record);
    }
    emit_json(records.empty() ? "[]" : out, args_value(args, "jq"));
    return {};
  }
  if (records.empty()) return {};
  std::vector<std::vector<std::string>> rows;
  for (const T& record : records) rows.push_back(r.row(record));
  write_stdout(render_table(rows) + "\n");
  return {};
}

// create adds a record under a name not taken yet; edit changes the record of that name.
template <typename T>
CliResult registry_change(const RegistryVerbs<T>& r, std::string_view verb, const Args& args,
                          const fs::path& root) {
  const bool create = verb == "create";
  auto name = require_registry_name(args, r.command, verb);
  if (!name) return forward_error(std::move(name));
  // Held from the load to the save, so that concurrent changes to the registry all land.
  auto lock = lock_project_dir(root);
  if (!lock) return core_error_to_cli(lock.error());
  auto loaded = r.load(root);
  if (!loaded) return forward_error(std::move(loaded));
  std::vector<T>& records = *loaded;
  auto it = std::find_if(records.begin(), records.end(),
                         [&](const T& record) { return record.name == *name; });
  const std::string named = std::string(r.command) + " " + *name;
  if (create && it != records.end()) return usage_error(named + ": exists");
  if (!create && it == records.end()) return usage_error(named + ": not found");
  T added;
  added.name = *name;
  T& record = create ? added : *it;
  if (auto applied = r.apply_flags(args, record); !applied) return applied;
  if (create) records.push_back(record);
  if (auto saved = r.save(root, records); !saved) return saved;
  lock->release();
  if (args_flag(args, "json")) {
    r.print_json(record, args_value(args, "jq"));
  } else {
    write_stdout(record.name + "\n");
  }
  return {};
}

}  // namespace kelvo
