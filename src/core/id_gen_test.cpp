#include "core/id_gen.h"

#include <gtest/gtest.h>

#include "core/records.h"

namespace kelvo {
namespace {

TEST(NewId, IsVersionFourAndFresh) {
  std::string a = new_id(), b = new_id();
  EXPECT_TRUE(is_uuid4(a)) << a;
  EXPECT_TRUE(is_uuid4(b)) << b;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kelvo
