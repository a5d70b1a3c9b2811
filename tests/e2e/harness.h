// Runs the built kelvo in a temporary directory, as a user would, and captures what it did.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::e2e {

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

  // Writes a file (parents created) relative to the directory.
  void write(const std::filesystem::path& rel, const std::string& bytes) const;
  std::string read(const std::filesystem::path& rel) const;
  bool exists(const std::filesystem::path& rel) const;

 private:
  std::filesystem::path path_;
};

struct RunOptions {
  std::string stdin_data;
  std::vector<std::pair<std::string, std::string>> env;
  std::string path_env;  // when set, replaces PATH for the child
};

RunResult run_kelvo(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                    const RunOptions& opts = {});

// The path of the kelvo binary under test.
std::string kelvo_binary();

}  // namespace kelvo::e2e
