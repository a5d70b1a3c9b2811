// The fixed help texts the dispatcher prints for "-h" and "--help": one per command, and
// one per verb of `wiki` and `release` (the verbs of `issue`, `pr` and `ci` keep theirs with
// their handlers).
#pragma once

#include <optional>
#include <string_view>

namespace kelvo {

// The help of one of the twelve commands, or nothing for any other word.
std::optional<std::string_view> command_help(std::string_view command);

// The help of a `wiki` verb ("get", "put", "list"), or nothing for any other word.
std::optional<std::string_view> wiki_verb_help(std::string_view verb);

// The help of a `release` verb ("create", "list", "view", "install"), or nothing.
std::optional<std::string_view> release_verb_help(std::string_view verb);

}  // namespace kelvo
