#include "cli/help.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kelvo {
namespace {

struct Expect {
  std::string_view name;
  size_t bytes;
  long lines;
};

void check_text(std::string_view label, std::optional<std::string_view> text, const Expect& e) {
  ASSERT_TRUE(text.has_value()) << label;
  EXPECT_EQ(text->size(), e.bytes) << label;
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), e.lines) << label;
  const std::string_view tail = "\ncontract: kelvo --skill\n";
  ASSERT_GE(text->size(), tail.size()) << label;
  EXPECT_EQ(text->substr(text->size() - tail.size()), tail) << label;
  const std::string first_line = "kelvo " + std::string(label) + ": ";
  EXPECT_EQ(text->substr(0, first_line.size()), first_line) << label;
}

TEST(Help, CommandTextsHaveTheirSizes) {
  const std::pair<Expect, std::string_view> cases[] = {
      {{"issue", 241, 6}, kIssueHelp},         {{"pr", 235, 6}, kPrHelp},
      {{"task", 210, 6}, kTaskHelp},           {{"label", 176, 6}, kLabelHelp},
      {{"milestone", 202, 6}, kMilestoneHelp}, {{"ci", 190, 6}, kCiHelp},
      {{"wiki", 191, 7}, kWikiHelp},           {{"release", 247, 6}, kReleaseHelp},
      {{"merge", 231, 5}, kMergeHelp},         {{"init", 135, 5}, kInitHelp},
      {{"spec", 130, 5}, kSpecHelp},           {{"skill", 130, 5}, kSkillHelp},
  };
  for (const auto& [c, text] : cases) check_text(c.name, text, c);
}

TEST(Help, VerbTextsHaveTheirSizes) {
  const std::pair<Expect, std::string_view> cases[] = {
      {{"wiki get", 74, 3}, kWikiGetHelp},
      {{"wiki put", 110, 4}, kWikiPutHelp},
      {{"wiki list", 70, 3}, kWikiListHelp},
      {{"release create", 115, 3}, kReleaseCreateHelp},
      {{"release list", 74, 3}, kReleaseListHelp},
      {{"release view", 82, 3}, kReleaseViewHelp},
      {{"release install", 105, 3}, kReleaseInstallHelp},
  };
  for (const auto& [c, text] : cases) check_text(c.name, text, c);
}

}  // namespace
}  // namespace kelvo
