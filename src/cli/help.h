// The fixed help texts the dispatcher prints for "-h" and "--help": one per command, and
// one per verb of `wiki` and `release` (the verbs of `issue`, `pr` and `ci` keep theirs with
// their handlers). The routing table says which command has which.
#pragma once

#include <optional>
#include <string_view>

namespace kelvo {

// The answers to "--version" and to no command or "--help".
extern const std::string_view kVersionLine;
extern const std::string_view kUsageText;

extern const std::string_view kIssueHelp;
extern const std::string_view kPrHelp;
extern const std::string_view kTaskHelp;
extern const std::string_view kLabelHelp;
extern const std::string_view kMilestoneHelp;
extern const std::string_view kCiHelp;
extern const std::string_view kWikiHelp;
extern const std::string_view kReleaseHelp;
extern const std::string_view kMergeHelp;
extern const std::string_view kInitHelp;
extern const std::string_view kSpecHelp;
extern const std::string_view kSkillHelp;

// The help of a `wiki` verb ("get", "put", "list"), or nothing for any other word.
std::optional<std::string_view> wiki_verb_help(std::string_view verb);

// The help of a `release` verb ("create", "list", "view", "install"), or nothing.
std::optional<std::string_view> release_verb_help(std::string_view verb);

}  // namespace kelvo
