// The record store's one error type: a kind, the label of the file concerned and,
// for some kinds, a detail; its message is fixed per kind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sys/result.h"

namespace kelvo {

enum class CoreErrorKind {
  TooLarge,
  TooDeep,
  TooManyAliases,
  NoFrontmatter,
  MissingField,
  BadValue,
  Other,
  EscapesRoot,
  NotFound,
  Io,
};

struct CoreError {
  CoreErrorKind kind = CoreErrorKind::Other;
  std::string label;
  std::string detail;  // only MissingField, BadValue and Other use it

  std::string message() const;
  // The reader ran out of memory (the YAML layer's "out of memory"): the file may be whole.
  bool out_of_memory() const;
};

template <typename T>
using CoreResult = Result<T, CoreError>;

inline Err<CoreError> core_err(CoreErrorKind kind, std::string label, std::string detail = {}) {
  return Err<CoreError>{CoreError{kind, std::move(label), std::move(detail)}};
}

// The file name of the path, or "?" when its last component is not a normal name.
std::string path_label(const std::filesystem::path& path);

CoreError bad_value_error(std::string_view label, std::string_view field);

// The name between "missing field `" and the next backtick, when both are there.
std::optional<std::string> missing_field_name(std::string_view text);

// One-line Other error from a YAML-layer error text.
CoreError yaml_error_to_core(std::string_view label, std::string_view yaml_error_text);

// MissingField or one-line Other from a deserialisation error text.
CoreError deserialize_error_to_core(std::string_view label, std::string_view text);

}  // namespace kelvo
