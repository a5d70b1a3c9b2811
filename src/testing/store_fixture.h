// A fresh directory per unit test, with the data root `.brelt` below it (not created).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvo::test_support {

namespace fs = std::filesystem;

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    root_ = dir_ / ".brelt";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a file at an absolute path, parents created.
  static void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Writes a file below the data root.
  void put(const fs::path& rel, const std::string& bytes) const { write_file(root_ / rel, bytes); }

  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  fs::path root_;
};

}  // namespace kelvo::test_support
