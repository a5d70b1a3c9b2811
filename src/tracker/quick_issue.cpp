// The quick front-matter reader of the issue list. Every rule here errs on the side of giving
// up: a file it declines costs one full parse, a file it misreads would show a wrong record.
#include "tracker/quick_issue.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace kelvo {

std::optional<QuickIssue> quick_read_issue(std::string_view fm, std::string_view label) {
  QuickIssue out;
  Issue& is = out.issue;
  bool have_id = false, have_title = false, have_state = false, have_created = false;
  std::optional<std::string> schema;
  // Every key seen, to refuse repeats as the YAML layer does; a front matter with more keys
  // than this is left to the full parse.
  std::array<std::string_view, 32> keys;
  size_t key_count = 0;
  std::vector<std::string>* open_list = nullptr;
  // The indentation of the open list's items, fixed by its first item.
  constexpr size_t kUnset = static_cast<size_t>(-1);
  size_t list_indent = kUnset;

  const auto text_value = is_text_value;

  size_t pos = 0;
  while (pos < fm.size()) {
    size_t nl = fm.find('\n', pos);
    std::string_view line =
        fm.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? fm.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line_is_plain_text(line)) return std::nullopt;
    if (line.empty()) {
      open_list = nullptr;
      continue;
    }
    if (line.front() == ' ' || line.front() == '-') {
      // Only an item of the list that the key line before opened; the writer puts them at
      // the key's own column.
      if (open_list == nullptr) return std::nullopt;
      size_t indent = line.find_first_not_of(' ');
      if (indent == std::string_view::npos) return std::nullopt;
      // Items of one list share one indentation; a deeper line would continue the item
      // before it.
      if (list_indent == kUnset) list_indent = indent;
      if (indent != list_indent) return std::nullopt;
      std::string_view item = line.substr(indent);
      if (item.size() < 2 || item[0] != '-' || item[1] != ' ') return std::nullopt;
      auto sc = quick_scalar(item.substr(2));
      if (!text_value(sc)) return std::nullopt;
      open_list->push_back(std::move(sc->text));
      continue;
    }
    open_list = nullptr;
    auto key_found = quick_key(line);
    if (!key_found) return std::nullopt;
    const std::string_view key = *key_found;
    const size_t colon = key.size();
    if (key_count == keys.size()) return std::nullopt;
    if (std::find(keys.begin(), keys.begin() + key_count, key) != keys.begin() + key_count) {
      return std::nullopt;
    }
    keys[key_count++] = key;
    std::string_view value = trim_spaces(line.substr(colon + 1));

    if (key == "id" || key == "state" || key == "created") {
      // These must pass the validator, and no text that does reads as a number, a boolean
      // or null; so the scalar's type needs no second look.
      auto sc = quick_scalar(value);
      if (!sc) return std::nullopt;
      if (key == "id") {
        is.id = std::move(sc->text);
        have_id = true;
      } else if (key == "state") {
        is.state = std::move(sc->text);
        have_state = true;
      } else {
        is.created = std::move(sc->text);
        have_created = true;
      }
    } else if (key == "title" || key == "schema") {
      auto sc = quick_scalar(value);
      if (!text_value(sc)) return std::nullopt;
      if (key == "title") {
        is.title = std::move(sc->text);
        have_title = true;
      } else {
        schema = std::move(sc->text);
      }
    } else if (key == "milestone" || key == "updated") {
      std::optional<std::string>& field = key == "milestone" ? is.milestone : is.updated;
      if (value.empty()) continue;
      auto sc = quick_scalar(value);
      if (!sc) return std::nullopt;
      if (sc->plain) {
        PlainType type = plain_type(sc->text);
        if (type == PlainType::Null) continue;
        // `updated` must pass the timestamp check, which no number or boolean does.
        if (type == PlainType::Other && key == "milestone") return std::nullopt;
      }
      field = std::move(sc->text);
    } else if (key == "labels" || key == "assignees") {
      std::vector<std::string>& list = key == "labels" ? is.labels : is.assignees;
      if (value.empty()) {
        open_list = &list;
        list_indent = kUnset;
        continue;
      }
      if (value.size() < 2 || value.front() != '[' || value.back() != ']') return std::nullopt;
      auto items = quick_flow_list(value.substr(1, value.size() - 2));
      if (!items) return std::nullopt;
      for (auto& item : *items) {
        if (!text_value(item)) return std::nullopt;
        list.push_back(std::move(item.text));
      }
    } else {
      // The value is never used, but the YAML layer still has to accept it.
      if (!quick_value_accepted(value)) return std::nullopt;
      if (out.warnings.size() < 16)
        out.warnings.push_back("unknown field `" + std::string(key) + "`");
    }
  }
  if (!have_id || !have_title || !have_state || !have_created) return std::nullopt;
  if (!validate_issue(is, label).ok()) return std::nullopt;
  out.schema_warning = quick_schema_warning(schema, label);
  return out;
}

}  // namespace kelvo
