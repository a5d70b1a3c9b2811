// task create, list, move and done.
#include "tracker/task.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "cli/jq_list.h"
#include "cli/output.h"
#include "core/clock.h"
#include "core/entity.h"
#include "core/id_gen.h"
#include "core/listing.h"
#include "core/quick_yaml.h"
#include "core/store_io.h"
#include "core/text.h"
#include "core/yaml_scalar.h"
#include "sys/dir_list.h"
#include "tracker/quick_task.h"

namespace kelvo {

namespace {

fs::path task_path(std::string_view id) { return fs::path("tasks") / (std::string(id) + ".md"); }

bool is_task_status(std::string_view s) {
  return std::find(kTaskStatuses.begin(), kTaskStatuses.end(), s) != kTaskStatuses.end();
}

// A link the tool did not write itself may hold text that ends the line's YAML early
// (": ", " #", a bracket); written quoted, it reads back as the same link. The link is read
// back with its quotes stripped but nothing unescaped, so a link that would need an escape
// inside the quotes (a tab, a control character) is written as it is.
std::string issue_line_value(const std::string& link) {
  if (is_uuid4(link)) return link;
  std::string scalar = yaml_scalar(link);
  if (scalar == "\"" + link + "\"") return scalar;
  return link;
}

CliResult write_task(const fs::path& root, const Task& task,
                     const std::optional<std::string>& issue, std::string_view body) {
  auto r = write_entity_atomic(root, task_path(task.id), render_task_file(task, issue, body));
  if (!r) return core_error_to_cli(r.error());
  return {};
}

void print_task(const Args& args, const Task& task, std::string_view body,
                const std::optional<std::string>& issue) {
  emit_json(task_json(task_view(task, body, issue)), args_value(args, "jq"));
}

// The entity pipeline over a task file's text, with the quick reader standing in for the
// YAML parse where it may and reads the front matter; anything else is the full pipeline's to
// decide.
CoreResult<LoadedEntity<Task>> parse_task_text(std::string_view text, std::string_view label) {
  auto split = quick_stand_in(text, label);
  if (!split) return forward_error(std::move(split));
  if (*split) {
    if (auto quick = quick_read_task((*split)->front_matter, label)) {
      return LoadedEntity<Task>{std::move(quick->task), std::string((*split)->body),
                                std::move(quick->warnings), std::move(quick->schema_warning)};
    }
  }
  return parse_entity_text<Task>(text, label, kTaskFileKeys);
}

// The warnings of one task file, held by the worker that loaded it until they are printed in
// the listing's order.
struct HeldWarnings {
  std::string label;
  std::vector<std::string> warnings;
  std::optional<std::string> schema_warning;
};

// load_task with the warnings handed to `held` instead of printed, and the file read into
// `buf`. They are held whenever load_task would have printed them, also when a check after
// that fails.
Result<LoadedTask, CliError> load_task_held(const fs::path& root, std::string_view id,
                                            std::string& buf, std::optional<HeldWarnings>& held) {
  const fs::path rel = task_path(id);
  std::string label = path_label(rel);
  auto read = read_entity_into(root, rel, buf);
  if (!read) {
    if (read.error().kind == CoreErrorKind::NotFound) {
      return cli_error("task " + std::string(id) + ": not found");
    }
    return core_error_to_cli(read.error());
  }
  if (!is_utf8(buf)) return cli_error("task: not utf-8");
  auto loaded = parse_task_text(buf, label);
  if (!loaded) return core_error_to_cli(loaded.error());
  if (!loaded->warnings.empty() || loaded->schema_warning) {
    held = HeldWarnings{std::move(label), std::move(loaded->warnings),
                        std::move(loaded->schema_warning)};
  }
  if (loaded->record.id != id) return cli_error("task " + std::string(id) + ": id mismatch");
  return LoadedTask{std::move(loaded->record), std::move(loaded->body), task_issue_link(buf)};
}

// What one batch of task files yields besides its tasks: the warnings in listing order, those
// of a task that then failed to load included. A task that fails to load is left out and never
// ends the list.
struct TaskBatch : NeverFails {
  std::vector<HeldWarnings> warnings;
};

// One loading thread's share of the list: the tasks that load, placed in (created, id)
// order, and for a JSON list each one's line, made here.
class TaskWorker {
 public:
  using Order = NumberedOrder;
  using Outcome = TaskBatch;

  TaskWorker(const fs::path& root, bool json) : root_(&root), json_(json) {}
  void load(const ListedName& entry, Placer<Order>& out, TaskBatch& batch) {
    std::optional<HeldWarnings> held;
    auto t = load_task_held(*root_, entry.name, buf_, held);
    if (held) batch.warnings.push_back(std::move(*held));
    if (!t) return;
    const LoadedTask& task = tasks.emplace_back(std::move(t).value());
    if (json_) json.push_back(task_json(task_view(task.task, task.body, task.issue)));
    // The id is the file's name, a canonical id, and created a valid timestamp: both checked.
    out.add(NumberingKey(task.task.created, task.task.id), static_cast<uint32_t>(tasks.size() - 1));
  }

  std::vector<LoadedTask> tasks;
  std::vector<std::string> json;

 private:
  const fs::path* root_;
  bool json_;
  std::string buf_;
};

// Task files are handed to the workers in batches of this many: a file costs a full parse.
constexpr size_t kTaskBatch = 64;

// One task of the list and, for a JSON list, its line.
struct ListedTask {
  const LoadedTask* task;
  const std::string* json;
};

// The loaded tasks, where their workers keep them, and their list order.
struct TaskList {
  std::unique_ptr<Listing<TaskWorker>> listing;
  std::vector<ListedTask> order;
};

// Only "<id>.md" names a task, all ASCII: the name is taken as it is, no copy made readable
// first (a replacement character is never part of an id). The entry keeps the id.
bool take_task_file(DirEntry& e) {
  if (e.type != EntryType::File) return false;
  const std::string_view name = e.name;
  if (name.size() < 3 || name.substr(name.size() - 3) != ".md") return false;
  if (!is_uuid4(name.substr(0, name.size() - 3))) return false;
  e.name.resize(e.name.size() - 3);
  return true;
}

// Every task file named by an id that loads; a task that fails to load is left out. Loaded on
// several threads, with the warnings and the outcome of loading them one after the other.
// With `json`, the workers also make each task's JSON line.
Result<TaskList, CliError> load_all_tasks(const fs::path& root, bool json) {
  TaskList tasks;
  auto dir = DirReader::open(root / "tasks");
  if (!dir) {
    // Tasks that are there but cannot be listed are no empty list.
    CoreError e = list_error_to_core(dir.error(), "tasks");
    if (e.kind == CoreErrorKind::NotFound) return tasks;
    return core_error_to_cli(e);
  }
  tasks.listing = std::make_unique<Listing<TaskWorker>>(
      0, kTaskBatch, [&root, json] { return TaskWorker(root, json); });
  Listing<TaskWorker>& listing = *tasks.listing;
  // Loading in name order keeps the warnings of one listing in a repeatable order.
  listing.add_entries(*dir, take_task_file, /*by_name=*/true);
  auto end = listing.finish([](LoadBreak why) { return load_break_error("task list", why).error; },
                            [](const TaskBatch& b) {
                              for (const auto& w : b.warnings) {
                                print_entity_warnings(w.label, w.warnings, w.schema_warning);
                              }
                            });
  if (!end) return forward_error(std::move(end));
  tasks.order.reserve(listing.added());
  listing.for_each_in_order([&](const TaskWorker& w, const auto& item, uint64_t) {
    tasks.order.push_back({&w.tasks[item.index], json ? &w.json[item.index] : nullptr});
  });
  return tasks;
}

}  // namespace

Result<std::string, CliError> require_task_id(std::string_view word, std::string_view verb) {
  std::string id = clip_arg(word);
  if (!is_uuid4(id)) return usage_error("kelvo task " + std::string(verb) + " <id>");
  return id;
}

Result<LoadedTask, CliError> load_task(const fs::path& root, std::string_view id) {
  std::string buf;
  std::optional<HeldWarnings> held;
  auto loaded = load_task_held(root, id, buf, held);
  if (held) print_entity_warnings(held->label, held->warnings, held->schema_warning);
  return loaded;
}

std::optional<std::string> task_issue_link(std::string_view text) {
  auto split = split_front_matter("task", text);
  if (!split) return std::nullopt;
  std::string_view rest = split->front_matter;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 6) != "issue:") continue;
    std::string_view v = trim_unicode(line.substr(6));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    v = trim_unicode(v);
    if (v.empty() || v == "~" || v == "null") continue;
    return std::string(v);
  }
  return std::nullopt;
}

std::string render_task_file(const Task& task, const std::optional<std::string>& issue,
                             std::string_view body) {
  std::string out = "---\n";
  out += "id: " + task.id + "\n";
  out += "title: " + yaml_scalar(task.title) + "\n";
  out += "status: " + task.status + "\n";
  if (issue) out += "issue: " + issue_line_value(*issue) + "\n";
  if (task.assignee) out += "assignee: " + yaml_scalar(*task.assignee) + "\n";
  out += "created: " + task.created + "\n";
  if (task.updated) out += "updated: " + *task.updated + "\n";
  if (task.closed) out += "closed: " + *task.closed + "\n";
  out += "---\n";
  out += body;
  return out;
}

TaskView task_view(const Task& task, std::string_view body,
                   const std::optional<std::string>& issue) {
  TaskView v;
  v.id = task.id;
  v.status = task.status;
  v.title = task.title;
  v.body = std::string(body);
  v.created = task.created;
  v.issue = issue;
  return v;
}

CliResult cmd_task_create(const Args& args, const fs::path& root) {
  const std::optional<std::string> title = args_value(args, "title");
  if (!args.positional.empty() || !title || clip_arg(*title).empty()) {
    return usage_error("kelvo task create --title T");
  }
  std::optional<std::string> issue;
  if (auto v = args_value(args, "issue")) {
    issue = clip_arg(*v);
    if (!is_uuid4(*issue)) return usage_error("kelvo task create --issue UUID");
  }
  Task task;
  task.id = new_id();
  task.title = *title;
  std::string body = args_value(args, "body").value_or("");
  if (!body.empty() && body.back() != '\n') body += '\n';
  task.status = "todo";
  if (auto v = args_value(args, "column")) {
    task.status = clip_arg(*v);
    if (!is_task_status(task.status)) {
      return usage_error("kelvo task create --column todo|doing|blocked|done");
    }
  }
  task.created = now_timestamp();
  if (task.status == "done") {
    task.updated = task.created;
    task.closed = task.created;
  }
  if (auto r = write_task(root, task, issue, body); !r) return r;
  return after_write("task " + task.id + " was created", [&]() -> CliResult {
    print_task(args, task, body, issue);
    return {};
  });
}

namespace {

// What a verb does to the task it loaded, given the one time of the change, which the rewrite
// records as `updated`.
using TaskEdit = std::function<void(LoadedTask&, const std::string& now)>;

// The one way a verb changes a task: under the tasks' lock, held from the load to the rewrite
// so that concurrent changes to tasks all land, the task is loaded, handed to `edit` and
// written back with its body and link; the lock is given back before it is shown.
CliResult update_task(const Args& args, const fs::path& root, std::string_view id,
                      const TaskEdit& edit) {
  auto lock = lock_entity_dir(root, "tasks");
  if (!lock) return core_error_to_cli(lock.error());
  auto loaded = load_task(root, id);
  if (!loaded) return Err<CliError>{std::move(loaded).error()};
  LoadedTask& t = *loaded;
  const std::string now = now_timestamp();
  edit(t, now);
  t.task.updated = now;
  if (auto r = write_task(root, t.task, t.issue, t.body); !r) return r;
  lock->release();
  return after_write("task " + t.task.id + " was saved", [&]() -> CliResult {
    print_task(args, t.task, t.body, t.issue);
    return {};
  });
}

}  // namespace

CliResult cmd_task_move(const Args& args, const fs::path& root) {
  if (args.positional.size() != 2) return usage_error("kelvo task move <id> <col>");
  auto id = require_task_id(args.positional[0], "move");
  if (!id) return Err<CliError>{std::move(id).error()};
  const std::string column = clip_arg(args.positional[1]);
  if (!is_task_status(column)) {
    return usage_error("kelvo task move <id> todo|doing|blocked|done");
  }
  // The closed time stays as it was, also for a task moved out of done or into it.
  return update_task(args, root, *id,
                     [&](LoadedTask& t, const std::string&) { t.task.status = column; });
}

CliResult cmd_task_done(const Args& args, const fs::path& root) {
  if (args.positional.size() != 1) return usage_error("kelvo task done <id>");
  auto id = require_task_id(args.positional[0], "done");
  if (!id) return Err<CliError>{std::move(id).error()};
  return update_task(args, root, *id, [](LoadedTask& t, const std::string& now) {
    t.task.status = "done";
    t.task.closed = now;
  });
}

CliResult cmd_task_list(const Args& args, const fs::path& root) {
  if (!args.positional.empty()) return usage_error("kelvo task list");
  const bool json = args_flag(args, "json");
  auto loaded = load_all_tasks(root, json);
  if (!loaded) return Err<CliError>{std::move(loaded).error()};
  const std::vector<ListedTask>& tasks = loaded->order;
  if (json) {
    const auto jq = args_value(args, "jq");
    if (tasks.empty()) emit_json("[]", jq);
    if (jq) {
      // Each task's line as jq run on that line alone prints it.
      JqListPrinter printer(*jq);
      for (const auto& t : tasks) printer.add(*t.json);
      printer.finish();
      return {};
    }
    // The lines emit_json would write one by one, in one write.
    size_t total = 0;
    for (const auto& t : tasks) total += t.json->size() + 1;
    std::string out;
    out.reserve(total);
    for (const auto& t : tasks) {
      out += *t.json;
      out += '\n';
    }
    write_stdout(out);
    return {};
  }
  if (tasks.empty()) return {};
  std::string out;
  size_t total = 32;
  for (const auto& t : tasks) total += t.task->task.id.size() + t.task->task.title.size() + 5;
  out.reserve(total);
  for (std::string_view column : kTaskStatuses) {
    out += column;
    out += ":\n";
    for (const auto& t : tasks) {
      const Task& task = t.task->task;
      if (task.status != column) continue;
      out += "  ";
      out += task.id;
      out += "  ";
      append_shown(out, task.title);
      out += '\n';
    }
  }
  write_stdout(out);
  return {};
}

}  // namespace kelvo
