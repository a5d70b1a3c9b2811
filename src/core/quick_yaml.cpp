// Plain YAML pieces read without the YAML layer. Every rule here errs on the side of giving
// up: a file declined costs one full parse, a file misread would show a wrong record.
#include "core/quick_yaml.h"

#include <algorithm>

#include "core/entity.h"
#include "core/text.h"

namespace kelvo {

namespace {

constexpr size_t kMaxKeyLength = 1024;

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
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

}  // namespace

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

std::string_view trim_spaces(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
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

bool is_text_value(const std::optional<QuickScalar>& s) {
  return s && (!s->plain || plain_type(s->text) == PlainType::Text);
}

std::optional<std::string_view> quick_key(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // libyaml takes a key only when its ":" lies within 1,024 characters of its start.
  if (colon > kMaxKeyLength) return std::nullopt;
  std::string_view key = line.substr(0, colon);
  if (!std::all_of(key.begin(), key.end(), is_key_char)) return std::nullopt;
  if (plain_type(key) != PlainType::Text) return std::nullopt;
  if (colon + 1 < line.size() && line[colon + 1] != ' ') return std::nullopt;
  return key;
}

std::optional<std::vector<QuickScalar>> quick_bracketed_list(std::string_view value) {
  if (value.size() < 2 || value.front() != '[' || value.back() != ']') return std::nullopt;
  return quick_flow_list(value.substr(1, value.size() - 2));
}

bool quick_value_accepted(std::string_view value) {
  return value.empty() || quick_scalar(value) || quick_bracketed_list(value);
}

bool quick_take(std::string_view value, std::string& field, bool& have) {
  auto sc = quick_scalar(value);
  if (!sc) return false;
  field = std::move(sc->text);
  have = true;
  return true;
}

bool quick_take_text(std::string_view value, std::string& field, bool& have) {
  auto sc = quick_scalar(value);
  if (!is_text_value(sc)) return false;
  field = std::move(sc->text);
  have = true;
  return true;
}

bool quick_take_text(std::string_view value, std::optional<std::string>& field) {
  auto sc = quick_scalar(value);
  if (!is_text_value(sc)) return false;
  field = std::move(sc->text);
  return true;
}

bool quick_take_optional(std::string_view value, std::optional<std::string>& field,
                         bool free_text) {
  if (value.empty()) return true;
  auto sc = quick_scalar(value);
  if (!sc) return false;
  if (sc->plain) {
    const PlainType type = plain_type(sc->text);
    if (type == PlainType::Null) return true;
    if (type == PlainType::Other && free_text) return false;
  }
  field = std::move(sc->text);
  return true;
}

bool QuickBlockList::add_item(std::string_view line) {
  if (items_ == nullptr) return false;
  const size_t indent = line.find_first_not_of(' ');
  if (indent == std::string_view::npos) return false;
  // Items of one list share one indentation; a deeper line would continue the item before it.
  if (indent_ == kUnset) indent_ = indent;
  if (indent != indent_) return false;
  const std::string_view item = line.substr(indent);
  if (item.size() < 2 || item[0] != '-' || item[1] != ' ') return false;
  auto sc = quick_scalar(item.substr(2));
  if (validated_ ? !sc : !is_text_value(sc)) return false;
  items_->push_back(std::move(sc->text));
  return true;
}

bool QuickKeySet::add(std::string_view key) {
  if (count_ == keys_.size()) return false;
  if (std::find(keys_.begin(), keys_.begin() + count_, key) != keys_.begin() + count_) {
    return false;
  }
  keys_[count_++] = key;
  return true;
}

std::string_view next_quick_line(std::string_view text, size_t& pos) {
  const size_t nl = text.find('\n', pos);
  std::string_view line =
      text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
  pos = nl == std::string_view::npos ? text.size() : nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::string> quick_schema_warning(const std::optional<std::string>& schema,
                                                std::string_view label) {
  if (!schema || *schema == "v1") return std::nullopt;
  std::string shown;
  size_t i = 0, n = 0;
  while (i < schema->size() && n < kSchemaShownChars) {
    append_utf8(shown, next_codepoint(*schema, i));
    ++n;
  }
  return std::string(label) + ": older schema `" + shown + "`, continuing";
}

CoreResult<std::optional<FrontMatterSplit>> quick_stand_in(std::string_view text,
                                                           std::string_view label) {
  if (text.size() > kEntityCap) return core_err(CoreErrorKind::TooLarge, std::string(label));
  auto split = split_front_matter(label, text);
  if (!split) return forward_error(std::move(split));
  if (auto r = check_indent_depth(split->front_matter, label); !r)
    return forward_error(std::move(r));
  if (auto r = check_flow_and_alias_caps(split->front_matter, label); !r) {
    return forward_error(std::move(r));
  }
  if (split->front_matter.find('\t') != std::string_view::npos) {
    return std::optional<FrontMatterSplit>();
  }
  return std::optional<FrontMatterSplit>(*split);
}

}  // namespace kelvo
