#include "workflow/release_checksums.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kelvo {
namespace {

TEST(ChecksumSection, SortedLinesAsSha256sumPrintsThem) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"b.tar", "22"},      {"a.zip", "11"},    {"a.zip", "10"},  {"back\\slash", "33"},
      {"line\nfeed", "44"}, {"cr\rname", "55"}, {"sp ace", "66"},
  };
  EXPECT_EQ(checksum_section(pairs),
            "\n## sha256\n"
            "10  a.zip\n"
            "11  a.zip\n"
            "22  b.tar\n"
            "\\33  back\\\\slash\n"
            "\\55  cr\\rname\n"
            "\\44  line\\nfeed\n"
            "66  sp ace\n");
  EXPECT_EQ(checksum_section({}), "\n## sha256\n");
}

}  // namespace
}  // namespace kelvo
