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

// One verb of a command: its handler makes the verb's argument-count checks, then runs.
struct VerbRoute {
  std::string_view name;
  CliResult (*run)(const Args& args, const std::filesystem::path& root);
  // Printed for a help request whose first argument is this verb; when empty, the command's.
  std::string_view help = {};
  // In place of `run`, for a verb that also reads every argument of its command as given (pr
  // create takes each --issue of them).
  CliResult (*run_on_words)(const Args& args, const std::vector<std::string>& words,
                            const std::filesystem::path& root) = nullptr;
};

// How a command finds its verb among its arguments.
enum class VerbRule {
  // The first argument, clipped by clip_verb, is the verb; the arguments after it are parsed.
  FirstArgument,
  // Every argument is parsed, so flags may stand before the verb, which is the first
  // positional word taken unchanged. Before the parse has succeeded (for a parse error's hint)
  // the verb is the first argument that is not flag-like: "--" and words beginning with "-"
  // are passed over, an empty word ends the search.
  FirstPositional,
  // No verb: every argument is parsed and handed to the command's `run`.
  None,
};

// Everything the dispatcher knows about one command word.
struct CommandRoute {
  std::string_view name;
  std::string_view help = {};
  // Commands that read their raw arguments (init, spec, skill) have only this.
  CliResult (*raw)(const std::vector<std::string>& args,
                   const std::filesystem::path& root) = nullptr;
  std::span<const std::string_view> value_flags = {};
  std::span<const std::string_view> bool_flags = {};
  // Value flags whose every use counts (args_values), such as issue's --label.
  std::span<const std::string_view> repeated_flags = {};
  VerbRule verb_rule = VerbRule::FirstArgument;
  std::span<const VerbRoute> verbs = {};
  // The handler of a command without verbs, given its parsed arguments.
  CliResult (*run)(const Args& args, const std::filesystem::path& root) = nullptr;
  // How the first argument becomes the verb under VerbRule::FirstArgument.
  std::string (*clip_verb)(std::string_view) = nullptr;
  std::string_view missing_verb = {};
  // An unknown verb's usage error; "{}" stands for the verb (under VerbRule::FirstArgument
  // "<none>" when it is empty).
  std::string_view unknown_verb = {};
  // Whether parse, count-check and handler usage errors get the "(try: ...)" hint: with the
  // verb, " (try: kelvo <command> <verb> --help)"; where no verb is known, " (try: kelvo
  // <command> -h)".
  bool hinted = false;
};

// The route of a command word (exact bytes), or nothing for a word that is not a command.
const CommandRoute* find_command(std::string_view word);

// Every command, in the order of the usage text.
std::span<const CommandRoute> command_routes();

}  // namespace kelvo
