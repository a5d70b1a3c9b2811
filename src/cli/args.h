// The argument parser: words after a command's verb, checked against its flag table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "core/text.h"

namespace kelvo {

struct FlagSpec {
  std::string name;
  bool takes_value = false;
  // Each use adds a value (args_values) instead of replacing the last one.
  bool repeated = false;
};

using FlagTable = std::vector<FlagSpec>;

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, bool> flags;
  std::map<std::string, std::string> values;
  std::map<std::string, std::vector<std::string>> multi;
};

// `repeated_flags` are value flags too.
FlagTable flag_spec(const std::vector<std::string_view>& value_flags,
                    const std::vector<std::string_view>& bool_flags,
                    const std::vector<std::string_view>& repeated_flags = {});

// "-h" or "--help", wherever it stands among a command's words.
bool is_help_word(std::string_view word);

CliValue<Args> parse_args(const std::vector<std::string>& words, const FlagTable& table);

bool args_flag(const Args& args, std::string_view name);
std::optional<std::string> args_value(const Args& args, std::string_view name);
bool args_has_value(const Args& args, std::string_view name);
std::vector<std::string> args_values(const Args& args, std::string_view name);

}  // namespace kelvo
