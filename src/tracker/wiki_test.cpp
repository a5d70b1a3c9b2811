#include "tracker/wiki.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(WikiTitle, FileStem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes.tar.gz", "notes.tar"},
      {"docs/a.md", "a"},
      {".profile", ".profile"},
      {"x/.profile", ".profile"},
      {"README", "README"},
      {"a..b", "a."},
      {"x.", "x"},
      {"..x", "."},
      {"a/./b.md", "b"},
      {"./c.txt", "c"},
      {"d/.", "d"},
      {"a\xff.md", "a\xEF\xBF\xBD"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(file_stem(path), stem) << path;
}

TEST(WikiTitle, FirstHeading) {
  EXPECT_EQ(first_heading("# T"), "T");
  EXPECT_EQ(first_heading("text\n  #  Spaced out \r\n# Later"), "Spaced out");
  EXPECT_EQ(first_heading("#\n# \n#\t\n##  x\n#x\n# y"), "y");
  EXPECT_EQ(first_heading("#\tTab"), std::nullopt);
  EXPECT_EQ(first_heading(""), std::nullopt);
  EXPECT_EQ(first_heading("\xff# x\n# \xff"), "\xEF\xBF\xBD");
}

TEST(WikiPath, Check) {
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"a.md", "a.md"}, {"./a.md", "./a.md"}, {"docs/", "docs"},
      {" a/b ", "a/b"}, {"a//b", "a//b"},     {"a/./b", "a/./b"},
      {"a\r\nb", "ab"}, {"..a", "..a"},       {"a/b../c", "a/b../c"},
  };
  for (const auto& [in, out] : ok) {
    auto r = check_wiki_path(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, out);
  }
  for (std::string bad : {"", "/", "//", ".", "./", "/a", "..", "a/..", "../a", "a//", "a/../b"}) {
    auto r = check_wiki_path(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, CliErrorKind::Error);
    EXPECT_NE(r.error().message.find(": escapes wiki"), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvo
