// Routes a command word and its arguments to the command's handler through one routing table.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/cli_error.h"

namespace kelvo {

CliResult dispatch_command(const std::string& command, const std::vector<std::string>& args,
                           const std::filesystem::path& root);

// Appends " (try: kelvo <command> <verb> --help)" to a usage error that holds no "(try:" yet;
// every other result passes unchanged.
CliResult with_hint(CliResult r, std::string_view command, std::string_view verb);

// One verb of a command: its handler makes the verb's argument-count checks, then runs. The
// verbs of a command that reads its raw arguments (pr) have no handler here, only their help.
struct VerbRoute {
  std::string_view name;
  CliResult (*run)(const Args& args, const std::filesystem::path& root);
  // Printed for a help request whose first argument is this verb; when empty, the command's.
  std::string_view help = {};
};

// Everything the dispatcher knows about one command word.
struct CommandRoute {
  std::string_view name;
  std::string_view help = {};
  // Commands that read their raw arguments (pr, merge, init, spec, skill) have only this.
  CliResult (*raw)(const std::vector<std::string>& args,
                   const std::filesystem::path& root) = nullptr;
  std::span<const std::string_view> value_flags = {};
  std::span<const std::string_view> bool_flags = {};
  // Value flags whose every use counts (args_values), such as issue's --label.
  std::span<const std::string_view> repeated_flags = {};
  std::span<const VerbRoute> verbs = {};
  // How the first argument becomes the verb; nothing for label and milestone, which parse every
  // argument and take the first positional word unchanged.
  std::string (*clip_verb)(std::string_view) = nullptr;
  std::string_view missing_verb = {};
  // An unknown verb's usage error; "{}" stands for the verb ("<none>" when it is empty).
  std::string_view unknown_verb = {};
  // Whether parse, count-check and handler usage errors get the "(try: ...)" hint.
  bool hinted = false;
};

// The route of a command word (exact bytes), or nothing for a word that is not a command.
const CommandRoute* find_command(std::string_view word);

// Every command, in the order of the usage text.
std::span<const CommandRoute> command_routes();

}  // namespace kelvo
