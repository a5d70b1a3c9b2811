#include "workflow/cargo_manifest.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {
namespace {

TEST(CargoBinName, ReadsPackageAndBinNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[package]\nname = \"tool\"\n", "tool"},
      {"[package]\r\n  name=\"tool_2.x-y\"  \r\n", "tool_2.x-y"},
      {"[package]\nname = \"pkg\"\n[[bin]]\nname = \"bin-one\"\n[[bin]]\nname = \"two\"\n",
       "bin-one"},
      {"[[bin]]\nname = \"first\"\n[package]\nname = \"pkg\"\n", "first"},
      {"[package]\nname = \"a\"\nname = \"b\"\n", "a"},
      // Only [package] and [[bin]] count, and only a key that is exactly `name`.
      {"[lib]\nname = \"lib\"\n[package]\nnames = \"x\"\nname = \"pkg\"\n", "pkg"},
      {"[dependencies]\nname = \"dep\"\n", "kelvo"},
      {"name = \"top\"\n", "kelvo"},
      {"[package]\nname = 'single'\nname = \"dq\"\n", "dq"},
      // No closing quote ends the scan, whatever was found before.
      {"[package]\nname = \"pkg\"\n[[bin]]\nname = \"open\n", "kelvo"},
      // A [[bin]] name is taken at once, also when it is not a usable name.
      {"[package]\nname = \"pkg\"\n[[bin]]\nname = \"has blank\"\n", "kelvo"},
      {"[package]\nname = \"../../etc/x\"\n", "kelvo"},
      {"[package]\nname = \"\"\n", "kelvo"},
      {"[package]\nname = \"" + std::string(64, 'n') + "\"\n", std::string(64, 'n')},
      {"[package]\nname = \"" + std::string(65, 'n') + "\"\n", "kelvo"},
      {"[package]\nname = \"caf\xC3\xA9\"\n", "kelvo"},
      {"", "kelvo"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cargo_bin_name_of(text), want) << text;
}

// Sets or unsets an environment variable for one test and puts the old value back.
class EnvGuard {
 public:
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CargoBinDir, CargoHomeThenHomeElseNoHome) {
  struct Case {
    std::optional<std::string> cargo_home, home;
    std::optional<std::string> want;  // nothing: "no home"
  };
  const std::vector<Case> cases = {
      {"/c", "/h", "/c/bin/tool"},
      {"/c/", "/h", "/c/bin/tool"},
      {"", "/h", "/h/.cargo/bin/tool"},
      {std::nullopt, "/h", "/h/.cargo/bin/tool"},
      {"\xff", "/h", "/h/.cargo/bin/tool"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
      {std::nullopt, "\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvGuard g1("CARGO_HOME", c.cargo_home);
    EnvGuard g2("HOME", c.home);
    auto r = cargo_bin_dir("tool");
    if (c.want) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->string(), *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, CliErrorKind::Error);
      EXPECT_EQ(r.error().message, "no home");
    }
  }
}

}  // namespace
}  // namespace kelvo
