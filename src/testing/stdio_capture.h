// Standard output and error of a piece of code run in-process, for tests of what it prints.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

namespace kelvo::test_support {

// Runs `fn` with standard output and error sent to files; returns what each received.
inline std::pair<std::string, std::string> capture(const std::function<void()>& fn) {
  char out_name[] = "/tmp/kelvo-out-XXXXXX";
  char err_name[] = "/tmp/kelvo-err-XXXXXX";
  int out_fd = ::mkstemp(out_name), err_fd = ::mkstemp(err_name);
  int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  fn();
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(out_fd);
  ::close(err_fd);
  auto slurp = [](const char* p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    ::unlink(p);
    return ss.str();
  };
  return {slurp(out_name), slurp(err_name)};
}

}  // namespace kelvo::test_support
