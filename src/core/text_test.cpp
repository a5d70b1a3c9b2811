#include "core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {
namespace {

TEST(Clip, Rules) {
  EXPECT_EQ(clip_arg("  ab\r\ncd  "), "abcd");
  EXPECT_EQ(clip_short_line("  ab\r\ncd  "), "abcd");
  EXPECT_EQ(clip_line("  ab\r\ncd  "), "abcd");
  EXPECT_EQ(clip_arg(std::string(200, 'x')), std::string(80, 'x'));
  EXPECT_EQ(clip_arg("\n \r\n  \n"), "");
  // The cut comes before the trim: leading spaces use up the limit.
  EXPECT_EQ(clip(std::string(3, ' ') + "abcdef", 5), "ab");
  // Characters, not bytes: each é is two bytes.
  EXPECT_EQ(clip("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  // Unicode white space (NO-BREAK SPACE, IDEOGRAPHIC SPACE) is trimmed too.
  EXPECT_EQ(clip("\xC2\xA0x\xE3\x80\x80", 10), "x");
}

TEST(Utf8, ValidationAndLossy) {
  EXPECT_TRUE(is_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  for (std::string bad : {"\xff", "\xC0\x80", "\xED\xA0\x80", "\xE0\x80\x80", "\xF4\x90\x80\x80",
                          "\xC3", "\xE2\x82"}) {
    EXPECT_FALSE(is_utf8(bad)) << bad.size();
  }
  // Bad bytes anywhere in long ASCII runs, and sequences split across eight-byte words.
  for (size_t pos : {0u, 7u, 8u, 9u, 15u, 16u, 40u}) {
    std::string text(41, 'a');
    text[pos] = '\xff';
    EXPECT_FALSE(is_utf8(text)) << pos;
    text[pos] = 'a';
    text.insert(pos, "\xE2\x82\xAC");
    EXPECT_TRUE(is_utf8(text)) << pos;
    text.erase(pos + 2, 1);
    EXPECT_FALSE(is_utf8(text)) << pos;
  }
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(utf8_lossy("a\xE2\x82"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_length("\xC3\xA9x"), 2u);
}

TEST(PlainFileName, LastComponentOrNothing) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"notes.md", "notes.md"},   {"dir/missing.md", "missing.md"},
      {"dir/sub/", "sub"},        {"dir/sub/.", "sub"},
      {"dir//x.md//", "x.md"},    {"-", "-"},
      {"a\xff", "a\xEF\xBF\xBD"}, {"dir/..", std::nullopt},
      {"..", std::nullopt},       {".", std::nullopt},
      {"/", std::nullopt},        {"", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(plain_file_name(path), want) << path;
}

}  // namespace
}  // namespace kelvo
