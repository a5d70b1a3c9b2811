#include "core/error.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(CoreError, MessagesOfEveryKind) {
  struct Case {
    CoreErrorKind kind;
    std::string detail;
    std::string message;
  };
  const std::vector<Case> cases = {
      {CoreErrorKind::TooLarge, "", "x.md: file over 256 KiB cap"},
      {CoreErrorKind::TooDeep, "", "x.md: nesting over depth cap"},
      {CoreErrorKind::TooManyAliases, "", "x.md: alias count over cap"},
      {CoreErrorKind::NoFrontmatter, "", "x.md: missing --- frontmatter"},
      {CoreErrorKind::MissingField, "title", "x.md: missing field `title`"},
      {CoreErrorKind::BadValue, "state", "x.md: bad value in `state`"},
      {CoreErrorKind::Other, "not utf-8", "x.md: not utf-8"},
      {CoreErrorKind::EscapesRoot, "", "x.md: escapes brelt root"},
      {CoreErrorKind::NotFound, "", "x.md: not found"},
      {CoreErrorKind::Io, "", "x.md: io error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((CoreError{c.kind, "x.md", c.detail}.message()), c.message);
  }
  EXPECT_EQ(bad_value_error("task.md", "status").message(), "task.md: bad value in `status`");
}

TEST(CoreError, PathLabels) {
  EXPECT_EQ(path_label("issues/abc/issue.md"), "issue.md");
  EXPECT_EQ(path_label(".brelt"), ".brelt");
  EXPECT_EQ(path_label("/"), "?");
  EXPECT_EQ(path_label(""), "?");
  EXPECT_EQ(path_label("a/.."), "?");
  EXPECT_EQ(path_label("a/b\xff"
                       "c.md"),
            "b\xEF\xBF\xBD"
            "c.md");
}

TEST(CoreError, MissingFieldName) {
  EXPECT_EQ(missing_field_name("missing field `title`"), "title");
  EXPECT_EQ(missing_field_name("x missing field ``"), "");
  EXPECT_EQ(missing_field_name("missing field `title"), std::nullopt);
  EXPECT_EQ(missing_field_name("missing field `a\nmissing field `b`"), "a\nmissing field ");
  EXPECT_EQ(missing_field_name("nothing here"), std::nullopt);
}

TEST(CoreError, DeserializeErrorMapping) {
  CoreError e = deserialize_error_to_core("issue.md", "first line\nmissing field `title`");
  EXPECT_EQ(e.kind, CoreErrorKind::MissingField);
  EXPECT_EQ(e.detail, "title");

  e = deserialize_error_to_core("issue.md", "missing field `oops\nsecond");
  EXPECT_EQ(e.kind, CoreErrorKind::Other);
  EXPECT_EQ(e.detail, "missing field `oops");

  e = deserialize_error_to_core("issue.md", "");
  EXPECT_EQ(e.kind, CoreErrorKind::Other);
  EXPECT_EQ(e.detail, "parse error");

  e = deserialize_error_to_core("issue.md", "\nrest");
  EXPECT_EQ(e.kind, CoreErrorKind::Other);
  EXPECT_EQ(e.detail, "");

  e = deserialize_error_to_core("issue.md", "  invalid type: map\r\nnext");
  EXPECT_EQ(e.detail, "invalid type: map");
}

TEST(CoreError, YamlErrorIsOneClippedLine) {
  std::string text(300, 'a');
  text[5] = '\n';
  text[50] = '\r';
  CoreError e = yaml_error_to_core("issue.md", text);
  EXPECT_EQ(e.kind, CoreErrorKind::Other);
  EXPECT_EQ(e.detail, std::string(120, 'a'));
}

}  // namespace
}  // namespace kelvo
