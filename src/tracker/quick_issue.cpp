// The quick front-matter reader of the issue list. Every rule here errs on the side of giving
// up: a file it declines costs one full parse, a file it misreads would show a wrong record.
#include "tracker/quick_issue.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace kelvo {

namespace {

// How the YAML layer would resolve a plain scalar: as text, as null, or as something else
// (a boolean or a number; also anything that merely might be one).
enum class PlainType { Text, Null, Other };

PlainType plain_type(std::string_view t) {
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return PlainType::Null;
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    return PlainType::Other;
  }
  char c = t.front();
  // Numbers start with a digit, a sign or a dot (.5, .inf); ':' and '-' also start
  // indicators. Text starting with any of them is left to the full parse.
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == ':') {
    return PlainType::Other;
  }
  return PlainType::Text;
}

constexpr size_t kMaxKeyLength = 1024;

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string_view trim_spaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

// First and last character of a non-empty text: both must be outside Unicode white space,
// since the YAML layer trims only spaces and tabs.
bool ends_are_not_space(std::string_view s) {
  size_t i = 0;
  if (is_unicode_space(next_codepoint(s, i))) return false;
  size_t j = s.size() - 1;
  while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  return !is_unicode_space(next_codepoint(s, j));
}

// Characters the YAML reader treats as line breaks or refuses, beside the ASCII controls:
// the C1 controls (NEL among them), the line and paragraph separators, the byte-order mark
// and the two non-characters at the end of the basic plane.
bool awkward_codepoint(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
         cp == 0xFFFE || cp == 0xFFFF;
}

bool line_is_plain_text(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    unsigned char b = static_cast<unsigned char>(line[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return false;  // TAB, a lone CR and other controls
      ++i;
      continue;
    }
    if (awkward_codepoint(next_codepoint(line, i))) return false;
  }
  return true;
}

}  // namespace

std::optional<QuickScalar> quick_scalar(std::string_view text) {
  std::string_view t = trim_spaces(text);
  if (t.empty() || !ends_are_not_space(t)) return std::nullopt;
  static constexpr std::string_view kIndicators = "!#%&*,>?@[]`{|}";
  char first = t.front();
  if (kIndicators.find(first) != std::string_view::npos) return std::nullopt;
  if (first == '\'' || first == '"') {
    // A quoted scalar must be the whole value: no comment or second scalar after it.
    if (t.size() < 2 || t.back() != first) return std::nullopt;
    std::string_view inner = t.substr(1, t.size() - 2);
    QuickScalar s;
    if (first == '"') {
      if (inner.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
      s.text.assign(inner);
      return s;
    }
    s.text.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\'') {
        if (i + 1 >= inner.size() || inner[i + 1] != '\'') return std::nullopt;
        ++i;
      }
      s.text += inner[i];
    }
    return s;
  }
  // "- ", "? " and ": " at the start are block indicators, not text.
  if ((first == '-' || first == ':') && (t.size() == 1 || t[1] == ' ')) return std::nullopt;
  size_t hash = t.find(" #");
  std::string_view plain = trim_spaces(t.substr(0, hash));
  if (plain.empty() || !ends_are_not_space(plain)) return std::nullopt;
  // ": " or a final ":" would make the YAML layer read a mapping, or refuse the line.
  if (plain.back() == ':' || plain.find(": ") != std::string_view::npos) return std::nullopt;
  QuickScalar s;
  s.text.assign(plain);
  s.plain = true;
  return s;
}

std::optional<std::vector<QuickScalar>> quick_flow_list(std::string_view inner) {
  std::vector<QuickScalar> items;
  inner = trim_spaces(inner);
  if (inner.empty()) return items;
  // Quotes, nested flow collections, comments and colons all change how a flow list
  // splits; leave them to the full parse.
  if (inner.find_first_of("\"'[]{}#:") != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  while (true) {
    size_t comma = inner.find(',', start);
    auto item = quick_scalar(inner.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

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

  auto text_value = [](const std::optional<QuickScalar>& s) {
    return s && (!s->plain || plain_type(s->text) == PlainType::Text);
  };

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
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // libyaml takes a key only when its ":" lies within 1,024 characters of its start.
    if (colon > kMaxKeyLength) return std::nullopt;
    std::string_view key = line.substr(0, colon);
    if (!std::all_of(key.begin(), key.end(), is_key_char)) return std::nullopt;
    if (plain_type(key) != PlainType::Text) return std::nullopt;
    if (colon + 1 < line.size() && line[colon + 1] != ' ') return std::nullopt;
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
      if (!value.empty() && !quick_scalar(value)) {
        if (value.size() < 2 || value.front() != '[' || value.back() != ']' ||
            !quick_flow_list(value.substr(1, value.size() - 2))) {
          return std::nullopt;
        }
      }
      if (out.warnings.size() < 16)
        out.warnings.push_back("unknown field `" + std::string(key) + "`");
    }
  }
  if (!have_id || !have_title || !have_state || !have_created) return std::nullopt;
  if (!validate_issue(is, label).ok()) return std::nullopt;
  if (schema && *schema != "v1") {
    std::string shown;
    size_t i = 0, n = 0;
    while (i < schema->size() && n < 32) {
      append_utf8(shown, next_codepoint(*schema, i));
      ++n;
    }
    out.schema_warning = std::string(label) + ": older schema `" + shown + "`, continuing";
  }
  return out;
}

}  // namespace kelvo
