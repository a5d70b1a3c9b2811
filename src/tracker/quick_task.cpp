// The quick front-matter reader of the task list. Every rule here errs on the side of giving
// up: a file it declines costs one full parse, a file it misreads would show a wrong record.
#include "tracker/quick_task.h"

#include <algorithm>
#include <array>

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
  // Every key seen, to refuse repeats as the YAML layer does; a front matter with more keys
  // than this is left to the full parse.
  std::array<std::string_view, 32> keys;
  size_t key_count = 0;

  size_t pos = 0;
  while (pos < fm.size()) {
    size_t nl = fm.find('\n', pos);
    std::string_view line =
        fm.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? fm.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line_is_plain_text(line)) return std::nullopt;
    if (line.empty()) continue;
    // No field of a task holds a list or a mapping, and the writer indents nothing: an
    // indented line, a list item or a comment line is left to the full parse.
    auto key_found = quick_key(line);
    if (!key_found) return std::nullopt;
    const std::string_view key = *key_found;
    if (key_count == keys.size()) return std::nullopt;
    if (std::find(keys.begin(), keys.begin() + key_count, key) != keys.begin() + key_count) {
      return std::nullopt;
    }
    keys[key_count++] = key;
    std::string_view value = trim_spaces(line.substr(key.size() + 1));

    if (key == "id" || key == "status" || key == "created") {
      // These must pass the validator, and no text that does reads as a number, a boolean
      // or null; so the scalar's type needs no second look.
      auto sc = quick_scalar(value);
      if (!sc) return std::nullopt;
      if (key == "id") {
        t.id = std::move(sc->text);
        have_id = true;
      } else if (key == "status") {
        t.status = std::move(sc->text);
        have_status = true;
      } else {
        t.created = std::move(sc->text);
        have_created = true;
      }
    } else if (key == "title" || key == "schema") {
      auto sc = quick_scalar(value);
      if (!is_text_value(sc)) return std::nullopt;
      if (key == "title") {
        t.title = std::move(sc->text);
        have_title = true;
      } else {
        schema = std::move(sc->text);
      }
    } else if (key == "assignee" || key == "updated" || key == "closed") {
      std::optional<std::string>& field = key == "assignee"  ? t.assignee
                                          : key == "updated" ? t.updated
                                                             : t.closed;
      if (value.empty()) continue;
      auto sc = quick_scalar(value);
      if (!sc) return std::nullopt;
      if (sc->plain) {
        PlainType type = plain_type(sc->text);
        if (type == PlainType::Null) continue;
        // `updated` and `closed` must pass the timestamp check, which no number or boolean
        // does; an assignee that might be one is left to the full parse.
        if (type == PlainType::Other && key == "assignee") return std::nullopt;
      }
      field = std::move(sc->text);
    } else {
      // The issue link, which the task commands read from the text themselves, and unknown
      // keys: the value is never used, but the YAML layer still has to accept it.
      if (!quick_value_accepted(value)) return std::nullopt;
      if (key != "issue" && out.warnings.size() < kUnknownWarningCap) {
        out.warnings.push_back("unknown field `" + std::string(key) + "`");
      }
    }
  }
  if (!have_id || !have_title || !have_status || !have_created) return std::nullopt;
  if (!validate_task(t, label).ok()) return std::nullopt;
  out.schema_warning = quick_schema_warning(schema, label);
  return out;
}

}  // namespace kelvo
