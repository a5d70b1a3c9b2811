#include "tracker/lowercase.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(UnicodeLower, Mappings) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hello WORLD 123", "hello world 123"},
      {"ÄÖÜ Straße", "äöü straße"},
      {"ΑΒΓ", "αβγ"},
      {"КИРИЛЛИЦА", "кириллица"},
      {"\xE2\x84\xAA", "k"},                            // KELVIN SIGN lower-cases to ASCII k
      {"\xC4\xB0", "i\xCC\x87"},                        // capital I with dot: two characters
      {"ΟΔΟΣ", "οδο\xCF\x82"},                          // final sigma at the end of a word
      {"ΣΑΣ ΟΔΟΣ.", "\xCF\x83α\xCF\x82 οδο\xCF\x82."},  // and before punctuation
      {"Σ", "\xCF\x83"},                                // alone it is no final sigma
      {"ΑΣ'Α", "α\xCF\x83'α"},  // a case-ignorable apostrophe does not end a word
      {"ǅ", "ǆ"},               // title case
      {"日本語", "日本語"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unicode_lower(in), want) << in;
}

}  // namespace
}  // namespace kelvo
