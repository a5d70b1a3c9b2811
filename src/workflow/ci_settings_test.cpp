#include "workflow/ci_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

std::string vars_text(const CiSettings& s) {
  std::string out = s.runner + "|";
  for (const auto& [k, v] : s.variables) out += k + "=" + v + ";";
  return out;
}

TEST(CiSettings, ValuesBecomeText) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"runner: local\n", "local|"},
      {"runner: docker\nimage: img\n", "docker|image=img;"},
      {"n: ~\ne: null\nt: true\nf: false\nh: 0x1F\nd: 1.50\ns: 'x y'\ny: yes\n",
       "local|d=1.5;e=;f=false;h=31;n=;s=x y;t=true;y=yes;"},
      // Keys in byte order, not in file order; keys that are not text are skipped.
      {"b: 1\nB: 2\na: 3\nimage: i\n1: one\ntrue: t\n~: n\n[x]: l\n", "local|B=2;a=3;b=1;image=i;"},
      {"runner: docker\nrunner2: x\n", "docker|runner2=x;"},
      {"big: 18446744073709551615\nneg: -5\ninf: .inf\n",
       "local|big=18446744073709551615;inf=.inf;neg=-5;"},
      {"{runner: local, k: v}", "local|k=v;"},
  };
  for (const auto& c : cases) {
    auto r = parse_ci_settings(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(vars_text(*r), c.want) << c.text;
  }
}

TEST(CiSettings, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "[";
  std::string nested = "a:\n";
  for (int i = 1; i <= 34; ++i) nested += std::string(static_cast<size_t>(i), ' ') + "b:\n";
  std::string aliases = "a: &x 1\nb: [";
  for (int i = 0; i < 101; ++i) aliases += "*x,";
  aliases += "]\n";
  const std::vector<Case> cases = {
      {"runner: Docker\n", "ci.env: bad value in `runner`"},
      {"runner: 1\n", "ci.env: bad value in `runner`"},
      {"runner: ~\n", "ci.env: bad value in `runner`"},
      {"k: [1, 2]\n", "ci.env: bad value in `k`"},
      {"k: {a: 1}\n", "ci.env: bad value in `k`"},
      {"k: !t x\n", "ci.env: bad value in `k`"},
      {"- a\n- b\n", "ci.env: ci.env must be a mapping"},
      {"local\n", "ci.env: ci.env must be a mapping"},
      {"", "ci.env: EOF while parsing a value"},
      {"# only a comment\n", "ci.env: EOF while parsing a value"},
      {std::string("k: \xff\n"), "ci.env: not utf-8"},
      {deep, "ci.env: nesting over depth cap"},
      {nested, "ci.env: nesting over depth cap"},
      {aliases, "ci.env: alias count over cap"},
  };
  for (const auto& c : cases) {
    auto r = parse_ci_settings(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, CliErrorKind::Error) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

using CiSettingsFile = test_support::StoreFixture;

TEST_F(CiSettingsFile, ReadsTheFile) {
  auto absent = read_ci_settings(root_);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(vars_text(*absent), "local|");
  auto no_root = read_ci_settings(dir_ / "missing" / ".brelt");
  ASSERT_TRUE(no_root.ok());
  EXPECT_EQ(vars_text(*no_root), "local|");

  put("ci/ci.env", "runner: docker\nimage: x\n");
  auto r = read_ci_settings(root_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(vars_text(*r), "docker|image=x;");

  put("ci/ci.env", std::string(262145, '#'));
  auto big = read_ci_settings(root_);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message, "ci.env: file over 256 KiB cap");

  fs::remove(root_ / "ci/ci.env");
  fs::create_directory(root_ / "ci/ci.env");
  auto dir = read_ci_settings(root_);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message, "ci.env: io error");
}

}  // namespace
}  // namespace kelvo
