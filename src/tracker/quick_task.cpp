// The quick front-matter reader of the task list. Every rule here errs on the side of giving
// up: a file it declines costs one full parse, a file it misreads would show a wrong record.
#include "tracker/quick_task.h"

#include "core/entity.h"
#include "core/quick_yaml.h"
#include "core/text.h"

namespace kelvo {

std::optional<QuickTask> quick_read_task(std::string_view fm, std::string_view label) {
  // The YAML reader refuses such text; the loaders check whole files before, but the reader
  // does not rely on it.
  if (!is_utf8(fm)) return std::nullopt;
  QuickTask out;
  Task& t = out.task;
  bool have_id = false, have_title = false, have_status = false, have_created = false;
  std::optional<std::string> schema;
  // No field of a task holds a list, so the walk's block list is never opened: an indented
  // line or a list item is left to the full parse.
  const bool read = quick_walk(fm, [&](std::string_view key, std::string_view value,
                                       QuickBlockList&) {
    // id, status and created must pass the validator, and no text that does reads as a
    // number, a boolean or null; so the scalar's type needs no second look.
    if (key == "id") return quick_take(value, t.id, have_id);
    if (key == "status") return quick_take(value, t.status, have_status);
    if (key == "created") return quick_take(value, t.created, have_created);
    if (key == "title") return quick_take_text(value, t.title, have_title);
    if (key == "schema") return quick_take_text(value, schema);
    // `updated` and `closed` must pass the timestamp check, which no number or boolean does;
    // an assignee that might be one is left to the full parse.
    if (key == "assignee") return quick_take_optional(value, t.assignee, true);
    if (key == "updated") return quick_take_optional(value, t.updated, false);
    if (key == "closed") return quick_take_optional(value, t.closed, false);
    // The issue link, which the task commands read from the text themselves, and unknown
    // keys: the value is never used, but the YAML layer still has to accept it.
    if (!quick_value_accepted(value)) return false;
    if (key != "issue" && out.warnings.size() < kUnknownWarningCap) {
      out.warnings.push_back("unknown field `" + std::string(key) + "`");
    }
    return true;
  });
  if (!read || !have_id || !have_title || !have_status || !have_created) return std::nullopt;
  if (!validate_task(t, label).ok()) return std::nullopt;
  out.schema_warning = quick_schema_warning(schema, label);
  return out;
}

}  // namespace kelvo
