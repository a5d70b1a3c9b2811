// The pieces of the quick front-matter readers: plain one-line YAML scalars, flow lists and
// key lines read the way the YAML layer would read them, or declined. The record-specific
// readers (issues, pull requests) build on these and leave every file they decline to the
// full parse.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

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

// "<label>: older schema `<first 32 characters>`, continuing" for a schema other than "v1".
std::optional<std::string> quick_schema_warning(const std::optional<std::string>& schema,
                                                std::string_view label);

}  // namespace kelvo
