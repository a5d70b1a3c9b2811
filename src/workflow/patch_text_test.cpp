#include "workflow/patch_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

TEST(BlankPatch, OnlyTheFiveAsciiBlanksAreNothing) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {" \t\n\f\r", true},
      {"\r\n\r\n", true},
      {std::string(100000, '\n'), true},
      {"\v", false},
      {std::string(1, '\0'), false},
      {"\n\n+", false},
      {"x\n", false},
      {"\xc2\xa0", false},        // a no-break space is content
      {"\xe3\x80\x80\n", false},  // so is an ideographic space
      {"diff --git a/f b/f\n", false},
  };
  for (const auto& [patch, blank] : cases) {
    EXPECT_EQ(blank_patch(patch), blank) << "[" << patch << "]";
  }
}

}  // namespace
}  // namespace kelvo
