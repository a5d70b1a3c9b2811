#include "workflow/release_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

struct NameCase {
  std::string word;
  CliErrorKind kind;  // Usage or Error when refused
  bool ok;
  std::string want;  // the cleaned name, or the message
};

TEST(CheckReleaseName, AcceptsPlainNamesAndRefusesEscapes) {
  const std::string usage = "kelvo release <create|list|view> [ver]";
  const std::vector<NameCase> cases = {
      {"v1.0", CliErrorKind::Error, true, "v1.0"},
      {"1.0", CliErrorKind::Error, true, "1.0"},
      {"  v1.0\r\n", CliErrorKind::Error, true, "v1.0"},
      {"v1/x", CliErrorKind::Error, true, "v1/x"},
      {"v1//x/./y/", CliErrorKind::Error, true, "v1//x/./y/"},
      {".hidden", CliErrorKind::Error, true, ".hidden"},
      {"v..1", CliErrorKind::Error, true, "v..1"},
      {std::string(130, 'v'), CliErrorKind::Error, true, std::string(120, 'v')},
      {std::string(119, 'v') + " /..", CliErrorKind::Error, true, std::string(119, 'v')},
      {"", CliErrorKind::Usage, false, usage},
      {" \n ", CliErrorKind::Usage, false, usage},
      {".", CliErrorKind::Usage, false, usage},
      {"..", CliErrorKind::Usage, false, usage},
      {"-", CliErrorKind::Usage, false, usage},
      {"--version", CliErrorKind::Usage, false, usage},
      {" \n-v1", CliErrorKind::Usage, false, usage},
      {"v1/-x", CliErrorKind::Error, true, "v1/-x"},
      {"/v1", CliErrorKind::Error, false, "/v1: escapes releases"},
      {"./v1", CliErrorKind::Error, false, "./v1: escapes releases"},
      {"./", CliErrorKind::Error, false, "./: escapes releases"},
      {"v1/../../x", CliErrorKind::Error, false, "v1/../../x: escapes releases"},
      {"v1/..", CliErrorKind::Error, false, "v1/..: escapes releases"},
      {"../v1", CliErrorKind::Error, false, "../v1: escapes releases"},
      {"v1\\x", CliErrorKind::Error, false, "v1\\x: escapes releases"},
  };
  for (const auto& c : cases) {
    auto r = check_release_name(c.word);
    ASSERT_EQ(r.ok(), c.ok) << c.word;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.word;
    } else {
      EXPECT_EQ(r.error().kind, c.kind) << c.word;
      EXPECT_EQ(r.error().message, c.want) << c.word;
    }
  }
}

TEST(DisplayFileName, LastPlainComponentElseClippedPath) {
  EXPECT_EQ(display_file_name("dir/missing.md"), "missing.md");
  EXPECT_EQ(display_file_name("-"), "-");
  EXPECT_EQ(display_file_name("notes/.."), "notes/..");
  const std::string long_path = std::string(200, 'd') + "/..";
  EXPECT_EQ(display_file_name(long_path), std::string(120, 'd'));
}

}  // namespace
}  // namespace kelvo
