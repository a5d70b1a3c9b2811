// The pieces of the quick front-matter readers: plain one-line YAML scalars, flow lists and
// key lines read the way the YAML layer would read them, or declined. The record-specific
// readers (issues, tasks, pull requests, releases) build on these and leave every file they
// decline to the full parse.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity.h"

namespace kelvo {

// Whether a quick reader may stand in for the full parse of a record file's text: the one
// rule for every quick reader. The text must pass the checks the full parse makes before it
// runs the YAML parser (at most the cap, its fences, the indentation depth, the flow and alias
// caps), in the full parse's order; a check that fails gives the full parse's own error. And
// its front matter must hold no tab, which the quick walk never reads as the YAML parser does.
// The front matter and body when a quick reader may read them, nothing when only the full
// parse may.
CoreResult<std::optional<FrontMatterSplit>> quick_stand_in(std::string_view text,
                                                           std::string_view label);

// How the YAML layer would resolve a plain scalar: as text, as null, or as something else
// (a boolean or a number; also anything that merely might be one).
enum class PlainType { Text, Null, Other };

PlainType plain_type(std::string_view t);

struct QuickScalar {
  std::string text;
  bool plain = false;  // written without quotes, so the YAML layer resolves its type
};

// One scalar of a key line or a list item, or nothing when it is not simple.
std::optional<QuickScalar> quick_scalar(std::string_view text);

// The items of a flow list (the text between "[" and "]"), or nothing when not simple.
std::optional<std::vector<QuickScalar>> quick_flow_list(std::string_view inner);

// A scalar the YAML layer reads as text: quoted, or plain and neither null, a boolean nor a
// number.
bool is_text_value(const std::optional<QuickScalar>& s);

// A line holds no control character (tab and a lone CR included) and none of the characters
// the YAML reader treats as line breaks or refuses.
bool line_is_plain_text(std::string_view line);

// Spaces trimmed from both ends (the only white space the YAML layer trims around a value).
std::string_view trim_spaces(std::string_view s);

// The key of a "key: value" or "key:" line: letters, digits, "-" and "_", read as text, with
// its ":" where libyaml still takes a key. Nothing for any other line.
std::optional<std::string_view> quick_key(std::string_view line);

// The flow list of a value "[...]", or nothing when the value is not one or not simple.
std::optional<std::vector<QuickScalar>> quick_bracketed_list(std::string_view value);

// Whether the YAML layer accepts a value the reader does not use: empty, one simple scalar
// or a simple flow list.
bool quick_value_accepted(std::string_view value);

// A field whose every valid value reads as text, since the record's validator checks it
// afterwards: the text of its simple scalar (`have` set), or false when it is not one.
bool quick_take(std::string_view value, std::string& field, bool& have);

// A field that must read as text: quoted, or plain and neither null, a boolean nor a number.
bool quick_take_text(std::string_view value, std::string& field, bool& have);
bool quick_take_text(std::string_view value, std::optional<std::string>& field);

// An optional field: an empty or null value leaves it absent. A plain value that might read as
// a number or a boolean is taken as text when the validator refuses every such text anyway
// (a timestamp, a verdict word), and given up on otherwise (`free_text`).
bool quick_take_optional(std::string_view value, std::optional<std::string>& field, bool free_text);

// The block list that a key line with no value opens in a quick walk: the lines below it that
// are "- " and a simple scalar, all at one indentation, up to the next blank line or key line.
// Each item must read as text, unless the record's validator takes only items that do
// (`validated`, as for ids).
class QuickBlockList {
 public:
  void open(std::vector<std::string>& items, bool validated = false) {
    items_ = &items;
    validated_ = validated;
    indent_ = kUnset;
  }
  void close() { items_ = nullptr; }
  // One line of the open list, or false when no list is open or the line is no simple item.
  bool add_item(std::string_view line);

 private:
  static constexpr size_t kUnset = static_cast<size_t>(-1);
  std::vector<std::string>* items_ = nullptr;
  bool validated_ = false;
  size_t indent_ = kUnset;  // fixed by the list's first item
};

// The keys of one front matter, to refuse a repeat as the YAML layer does; a front matter with
// more keys than this holds is left to the full parse.
class QuickKeySet {
 public:
  // False when the key was seen before or the set is full.
  bool add(std::string_view key);

 private:
  std::array<std::string_view, 32> keys_;
  size_t count_ = 0;
};

// The line of `text` that starts at `pos`, without its line break or a CR before it; `pos`
// moves to the next line.
std::string_view next_quick_line(std::string_view text, size_t& pos);

// Walks a front matter's lines as the quick readers take them, giving up (false) on anything
// the full parse might read another way: a character the YAML reader treats specially, a key
// that is not plain or that repeats, an indented line or a list item that is not an item of an
// open block list. `on_key(key, value, list)` gets each key line's key and its value trimmed of
// spaces; it returns false to give up and may open `list` for the lines below.
template <typename OnKey>
bool quick_walk(std::string_view fm, OnKey&& on_key) {
  QuickKeySet keys;
  QuickBlockList list;
  size_t pos = 0;
  while (pos < fm.size()) {
    const std::string_view line = next_quick_line(fm, pos);
    if (!line_is_plain_text(line)) return false;
    if (line.empty()) {
      list.close();
      continue;
    }
    if (line.front() == ' ' || line.front() == '-') {
      if (!list.add_item(line)) return false;
      continue;
    }
    list.close();
    const auto key = quick_key(line);
    if (!key || !keys.add(*key)) return false;
    if (!on_key(*key, trim_spaces(line.substr(key->size() + 1)), list)) return false;
  }
  return true;
}

// "<label>: older schema `<first 32 characters>`, continuing" for a schema other than "v1".
std::optional<std::string> quick_schema_warning(const std::optional<std::string>& schema,
                                                std::string_view label);

}  // namespace kelvo
