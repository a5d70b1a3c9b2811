// The quick front-matter reader of the pull-request list.
#include "workflow/quick_pr.h"

#include <algorithm>
#include <array>

#include "core/quick_yaml.h"

namespace kelvo {

std::optional<QuickPr> quick_read_pr(std::string_view fm, std::string_view label) {
  QuickPr out;
  Pr& pr = out.pr;
  bool have_id = false, have_title = false, have_state = false, have_base = false,
       have_head = false, have_created = false;
  std::optional<std::string> schema;
  // Every key seen, to refuse repeats as the YAML layer does; a front matter with more keys
  // than this is left to the full parse.
  std::array<std::string_view, 32> keys;
  size_t key_count = 0;
  bool list_open = false;
  // The indentation of the open list's items, fixed by its first item.
  constexpr size_t kUnset = static_cast<size_t>(-1);
  size_t list_indent = kUnset;

  size_t pos = 0;
  while (pos < fm.size()) {
    size_t nl = fm.find('\n', pos);
    std::string_view line =
        fm.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? fm.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line_is_plain_text(line)) return std::nullopt;
    if (line.empty()) {
      list_open = false;
      continue;
    }
    if (line.front() == ' ' || line.front() == '-') {
      // Only an item of the issue list that the key line before opened.
      if (!list_open) return std::nullopt;
      size_t indent = line.find_first_not_of(' ');
      if (indent == std::string_view::npos) return std::nullopt;
      // Items of one list share one indentation; a deeper line would continue the item
      // before it.
      if (list_indent == kUnset) list_indent = indent;
      if (indent != list_indent) return std::nullopt;
      std::string_view item = line.substr(indent);
      if (item.size() < 2 || item[0] != '-' || item[1] != ' ') return std::nullopt;
      // The validator takes only ids, and no id reads as anything but text.
      auto sc = quick_scalar(item.substr(2));
      if (!sc) return std::nullopt;
      pr.issues.push_back(std::move(sc->text));
      continue;
    }
    list_open = false;
    auto found = quick_key(line);
    if (!found) return std::nullopt;
    const std::string_view key = *found;
    if (key_count == keys.size()) return std::nullopt;
    if (std::find(keys.begin(), keys.begin() + key_count, key) != keys.begin() + key_count) {
      return std::nullopt;
    }
    keys[key_count++] = key;
    const std::string_view value = trim_spaces(line.substr(key.size() + 1));

    if (key == "id" || key == "state" || key == "created") {
      // These must pass the validator, and no text that does reads as a number, a boolean
      // or null; so the scalar's type needs no second look.
      auto sc = quick_scalar(value);
      if (!sc) return std::nullopt;
      if (key == "id") {
        pr.id = std::move(sc->text);
        have_id = true;
      } else if (key == "state") {
        pr.state = std::move(sc->text);
        have_state = true;
      } else {
        pr.created = std::move(sc->text);
        have_created = true;
      }
    } else if (key == "title" || key == "base" || key == "head" || key == "schema") {
      auto sc = quick_scalar(value);
      if (!is_text_value(sc)) return std::nullopt;
      if (key == "title") {
        pr.title = std::move(sc->text);
        have_title = true;
      } else if (key == "base") {
        pr.base = std::move(sc->text);
        have_base = true;
      } else if (key == "head") {
        pr.head = std::move(sc->text);
        have_head = true;
      } else {
        schema = std::move(sc->text);
      }
    } else if (key == "draft") {
      // Only the two spellings the writer uses; any other is the full parse's to judge.
      if (value == "true") {
        pr.draft = true;
      } else if (value != "false") {
        return std::nullopt;
      }
    } else if (key == "ci" || key == "updated") {
      // Both must pass the validator (a verdict word, a timestamp), which no number or
      // boolean does; null or nothing leaves them absent.
      std::optional<std::string>& field = key == "ci" ? pr.ci : pr.updated;
      if (value.empty()) continue;
      auto sc = quick_scalar(value);
      if (!sc) return std::nullopt;
      if (sc->plain && plain_type(sc->text) == PlainType::Null) continue;
      field = std::move(sc->text);
    } else if (key == "issues") {
      if (value.empty()) {
        list_open = true;
        list_indent = kUnset;
        continue;
      }
      auto items = quick_bracketed_list(value);
      if (!items) return std::nullopt;
      for (auto& item : *items) pr.issues.push_back(std::move(item.text));
    } else if (!quick_value_accepted(value)) {
      // The value is never used, but the YAML layer still has to accept it.
      return std::nullopt;
    }
  }
  if (!have_id || !have_title || !have_state || !have_base || !have_head || !have_created) {
    return std::nullopt;
  }
  if (!validate_pr(pr, label).ok()) return std::nullopt;
  out.schema_warning = quick_schema_warning(schema, label);
  return out;
}

}  // namespace kelvo
