#include "workflow/release_pin.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kelvo {
namespace {

TEST(IsWellFormedSha, LettersAndDigitsUpTo64) {
  EXPECT_TRUE(is_well_formed_sha("abc123F"));
  EXPECT_TRUE(is_well_formed_sha(std::string(64, 'a')));
  EXPECT_FALSE(is_well_formed_sha(std::string(65, 'a')));
  EXPECT_FALSE(is_well_formed_sha(""));
  EXPECT_FALSE(is_well_formed_sha("abc-123"));
  EXPECT_FALSE(is_well_formed_sha("abc 123"));
}

TEST(ReleasePin, Table) {
  struct Case {
    std::optional<std::string> sha;
    std::set<std::string> known;  // what git accepts
    std::optional<std::string> revision;
    std::string label, script_value;
  };
  const std::vector<Case> cases = {
      {"abc1234", {"abc1234", "v1"}, "abc1234", "v1 @ abc1234", "abc1234"},
      {"abc1234", {"abc1234"}, "abc1234", "v1 @ abc1234", "abc1234"},
      // A sha this clone does not know still reaches install.sh.
      {"abc1234", {"v1"}, "v1", "v1", "abc1234"},
      {"abc1234", {}, std::nullopt, "v1 (current checkout)", "abc1234"},
      {std::nullopt, {"v1"}, "v1", "v1", "v1"},
      {std::nullopt, {}, std::nullopt, "v1 (current checkout)", ""},
      // A sha that is not well formed counts as none, even when git takes it.
      {"abc-1234", {"abc-1234", "v1"}, "v1", "v1", "v1"},
      {"abc-1234", {"abc-1234"}, std::nullopt, "v1 (current checkout)", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto accepts = [&](std::string_view rev) {
      asked.emplace_back(rev);
      return c.known.count(std::string(rev)) > 0;
    };
    const ReleasePin pin = release_pin("v1", c.sha, accepts);
    EXPECT_EQ(pin.revision, c.revision) << c.label;
    EXPECT_EQ(pin.label, c.label);
    EXPECT_EQ(pin.script_value, c.script_value) << c.label;
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), "v1");
  }
}

}  // namespace
}  // namespace kelvo
