#include "core/quick_yaml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// The one gate of the quick readers: the full parse's own error for a text that fails a check
// made before the YAML parser, nothing for a front matter with a tab, the split otherwise.
TEST(QuickStandIn, GivesTheFullParsesErrorOrTheSplitOrNothing) {
  struct Case {
    std::string name;
    std::string text;
    std::string answer;  // "error: <message>", "full parse", or the front matter
  };
  const std::string deep = "a:\n" + std::string(66, ' ') + "b: 1\n";
  const std::vector<Case> cases = {
      {"plain", "---\nid: x\ntitle: t\n---\nbody\n", "id: x\ntitle: t\n"},
      {"a tab", "---\nid: x\ntitle:\tt\n---\nbody\n", "full parse"},
      {"a tab in the body only", "---\nid: x\n---\n\tbody\n", "id: x\n"},
      {"over the cap", "---\nid: x\n---\n" + std::string(kEntityCap, 'x'),
       "error: r.md: file over 256 KiB cap"},
      {"no front matter", "body\n", "error: r.md: missing --- frontmatter"},
      {"too deep", "---\n" + deep + "---\n", "error: r.md: nesting over depth cap"},
      {"too many flow brackets", "---\na: " + std::string(33, '[') + "\n---\n",
       "error: r.md: nesting over depth cap"},
  };
  for (const auto& c : cases) {
    auto gate = quick_stand_in(c.text, "r.md");
    std::string answer;
    if (!gate) {
      answer = "error: " + gate.error().message();
    } else if (!*gate) {
      answer = "full parse";
    } else {
      answer = std::string((*gate)->front_matter);
      // The full parse takes the same body.
      EXPECT_EQ((*gate)->body, split_front_matter("r.md", c.text)->body) << c.name;
    }
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

}  // namespace
}  // namespace kelvo
