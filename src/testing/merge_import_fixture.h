// What the merge import's unit tests share: a fresh directory with TMPDIR pointed into it, the
// pull-request texts they import, and the check for a program a test needs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/require_program.h"
#include "testing/store_fixture.h"
#include "workflow/merge_import.h"

namespace kelvo::test_support {

inline const std::string kA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
inline const std::string kB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
inline const std::string kC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
inline const std::string kTs1 = "2026-01-01T00:00:01.000000000Z";
inline const std::string kTs2 = "2026-01-01T00:00:02.000000000Z";
inline const std::string kPatch =
    "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-one\n+two\n";

inline std::string pr_text(const std::string& id, const std::string& head, const std::string& base,
                           const std::string& state = "open", const std::string& created = kTs1) {
  return "---\nid: " + id + "\ntitle: t\nstate: " + state + "\nbase: " + base + "\nhead: " + head +
         "\ncreated: " + created + "\n---\nbody\n";
}

inline std::string error_of(const Result<PrImport, CliError>& r) {
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().kind, CliErrorKind::Error);
  return r.error().message;
}

// A fresh directory whose tmp/ is the temporary directory for the test's span.
class TmpdirFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    StoreFixture::TearDown();
  }
  // Whatever the import left in the temporary directory.
  std::vector<std::string> tmp_left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_)) names.push_back(e.path().filename());
    return names;
  }
  fs::path tmp_;
  std::optional<std::string> old_tmpdir_;
};

}  // namespace kelvo::test_support
