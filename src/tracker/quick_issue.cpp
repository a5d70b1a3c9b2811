// The quick front-matter reader of the issue list. Every rule here errs on the side of giving
// up: a file it declines costs one full parse, a file it misreads would show a wrong record.
#include "tracker/quick_issue.h"

#include "core/entity.h"

namespace kelvo {

std::optional<QuickIssue> quick_read_issue(std::string_view fm, std::string_view label) {
  QuickIssue out;
  Issue& is = out.issue;
  bool have_id = false, have_title = false, have_state = false, have_created = false;
  std::optional<std::string> schema;
  const bool read = quick_walk(fm, [&](std::string_view key, std::string_view value,
                                       QuickBlockList& list) {
    // id, state and created must pass the validator, and no text that does reads as a
    // number, a boolean or null; so the scalar's type needs no second look.
    if (key == "id") return quick_take(value, is.id, have_id);
    if (key == "state") return quick_take(value, is.state, have_state);
    if (key == "created") return quick_take(value, is.created, have_created);
    if (key == "title") return quick_take_text(value, is.title, have_title);
    if (key == "schema") return quick_take_text(value, schema);
    if (key == "milestone") return quick_take_optional(value, is.milestone, true);
    if (key == "updated") return quick_take_optional(value, is.updated, false);
    if (key == "labels" || key == "assignees") {
      std::vector<std::string>& items = key == "labels" ? is.labels : is.assignees;
      if (value.empty()) {
        list.open(items);
        return true;
      }
      auto flow = quick_bracketed_list(value);
      if (!flow) return false;
      for (auto& item : *flow) {
        if (!is_text_value(item)) return false;
        items.push_back(std::move(item.text));
      }
      return true;
    }
    // The value is never used, but the YAML layer still has to accept it.
    if (!quick_value_accepted(value)) return false;
    if (out.warnings.size() < kUnknownWarningCap) out.warnings.push_back("unknown field `" + std::string(key) + "`");
    return true;
  });
  if (!read || !have_id || !have_title || !have_state || !have_created) return std::nullopt;
  if (!validate_issue(is, label).ok()) return std::nullopt;
  out.schema_warning = quick_schema_warning(schema, label);
  return out;
}

}  // namespace kelvo
