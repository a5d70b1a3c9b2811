// The quick front-matter reader of the pull-request list.
#include "workflow/quick_pr.h"

#include "core/quick_yaml.h"

namespace kelvo {

std::optional<QuickPr> quick_read_pr(std::string_view fm, std::string_view label) {
  QuickPr out;
  Pr& pr = out.pr;
  bool have_id = false, have_title = false, have_state = false, have_base = false,
       have_head = false, have_created = false;
  std::optional<std::string> schema;
  const bool read = quick_walk(fm, [&](std::string_view key, std::string_view value,
                                       QuickBlockList& list) {
    // id, state and created must pass the validator, and no text that does reads as a
    // number, a boolean or null; so the scalar's type needs no second look.
    if (key == "id") return quick_take(value, pr.id, have_id);
    if (key == "state") return quick_take(value, pr.state, have_state);
    if (key == "created") return quick_take(value, pr.created, have_created);
    if (key == "title") return quick_take_text(value, pr.title, have_title);
    if (key == "base") return quick_take_text(value, pr.base, have_base);
    if (key == "head") return quick_take_text(value, pr.head, have_head);
    if (key == "schema") return quick_take_text(value, schema);
    if (key == "draft") {
      // Only the two spellings the writer uses; any other is the full parse's to judge.
      pr.draft = value == "true";
      return pr.draft || value == "false";
    }
    // Both must pass the validator (a verdict word, a timestamp), which no number or boolean
    // does; null or nothing leaves them absent.
    if (key == "ci") return quick_take_optional(value, pr.ci, false);
    if (key == "updated") return quick_take_optional(value, pr.updated, false);
    if (key == "issues") {
      if (value.empty()) {
        // The validator takes only ids, and no id reads as anything but text.
        list.open(pr.issues, true);
        return true;
      }
      auto items = quick_bracketed_list(value);
      if (!items) return false;
      for (auto& item : *items) pr.issues.push_back(std::move(item.text));
      return true;
    }
    // The value is never used, but the YAML layer still has to accept it.
    return quick_value_accepted(value);
  });
  if (!read || !have_id || !have_title || !have_state || !have_base || !have_head ||
      !have_created) {
    return std::nullopt;
  }
  if (!validate_pr(pr, label).ok()) return std::nullopt;
  out.schema_warning = quick_schema_warning(schema, label);
  return out;
}

}  // namespace kelvo
