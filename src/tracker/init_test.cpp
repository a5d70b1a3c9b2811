#include "tracker/init.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string_view> kWanted = {".brelt/ci/runs/", ".brelt/releases/out/", "*.tmp"};

TEST(FirstMissingLine, MatchesTrimmedLines) {
  using V = std::vector<std::string_view>;
  const std::vector<std::pair<std::string_view, V>> cases = {
      {"", kWanted},
      {"node_modules", kWanted},
      {"  *.tmp  \n", {".brelt/ci/runs/", ".brelt/releases/out/"}},
      {"*.tmp\r\n.brelt/ci/runs/\r\n.brelt/releases/out/", {}},
      {"\t.brelt/releases/out/\u00a0\n", {".brelt/ci/runs/", "*.tmp"}},
      // Part of a line, a commented line or a line with a carriage return inside is no match.
      {"x *.tmp\n# .brelt/ci/runs/\n.brelt/\rreleases/out/\n", kWanted},
      {".brelt/ci/runs\n*.TMP\n", kWanted},
  };
  for (const auto& [text, missing] : cases) {
    EXPECT_EQ(first_missing_line(kWanted, text), missing) << text;
  }
}

class TempDirFixture : public test_support::StoreFixture {
 protected:
  static std::string read(const fs::path& p) { return slurp(p); }
};

TEST_F(TempDirFixture, CreateFileIfAbsentWritesOnceAndNeverClobbers) {
  const fs::path p = dir_ / "ci.env";
  ASSERT_TRUE(create_file_if_absent(p, "runner: local\n").ok());
  EXPECT_EQ(read(p), "runner: local\n");
  EXPECT_FALSE(fs::exists(dir_ / "ci.tmp"));
  ASSERT_TRUE(create_file_if_absent(p, "runner: docker\n").ok());
  EXPECT_EQ(read(p), "runner: local\n");
}

TEST_F(TempDirFixture, CreateFileIfAbsentNamesTheFileOnFailure) {
  // A directory where the temporary file should go makes the write fail, even for root.
  fs::create_directory(dir_ / "labels.tmp");
  auto r = create_file_if_absent(dir_ / "labels.md", "[]\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CliErrorKind::Io);
  EXPECT_EQ(r.error().message, "labels.md");
  EXPECT_FALSE(fs::exists(dir_ / "labels.md"));
}

}  // namespace
}  // namespace kelvo
