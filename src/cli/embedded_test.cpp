#include "cli/embedded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kelvo {
namespace {

std::string source_file(const std::string& rel) {
  std::ifstream f(std::string(KELVO_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Embedded, TextsMatchTheirSourcesByteForByte) {
  EXPECT_EQ(schema_text().size(), 8176u);
  EXPECT_EQ(contract_text().size(), 991u);
  EXPECT_EQ(std::string(schema_text()), source_file("spec/schema.md"));
  EXPECT_EQ(std::string(contract_text()), source_file("spec/contract.txt"));
}

TEST(Embedded, SchemaShape) {
  const std::string_view doc = schema_text();
  EXPECT_EQ(doc.substr(0, 27), "# kelvo schema v1 (frozen)\n");
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 167);
  EXPECT_EQ(doc.back(), '\n');
}

}  // namespace
}  // namespace kelvo
