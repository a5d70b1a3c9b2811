// The fixed help texts the dispatcher prints for "-h" and "--help": one per command, and one
// per verb of `issue`, `pr`, `ci`, `wiki` and `release`. The routing table says which command
// and which verb has which.
#pragma once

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

// The verbs' helps.
extern const std::string_view kIssueCreateHelp;
extern const std::string_view kIssueListHelp;
extern const std::string_view kIssueViewHelp;
extern const std::string_view kIssueCommentHelp;
extern const std::string_view kIssueCloseHelp;
extern const std::string_view kIssueReopenHelp;
extern const std::string_view kIssueAssignHelp;
extern const std::string_view kIssueLabelHelp;
extern const std::string_view kIssueEditHelp;

extern const std::string_view kPrCreateHelp;
extern const std::string_view kPrDiffHelp;
extern const std::string_view kPrReviewHelp;
extern const std::string_view kPrCommentHelp;
extern const std::string_view kPrMergeHelp;
extern const std::string_view kPrCloseHelp;
extern const std::string_view kPrListHelp;

extern const std::string_view kCiRunHelp;
extern const std::string_view kCiListHelp;
extern const std::string_view kCiViewHelp;
extern const std::string_view kCiLogHelp;
extern const std::string_view kCiRerunHelp;
extern const std::string_view kCiCancelHelp;

extern const std::string_view kWikiGetHelp;
extern const std::string_view kWikiPutHelp;
extern const std::string_view kWikiListHelp;

extern const std::string_view kReleaseCreateHelp;
extern const std::string_view kReleaseListHelp;
extern const std::string_view kReleaseViewHelp;
extern const std::string_view kReleaseInstallHelp;

}  // namespace kelvo
