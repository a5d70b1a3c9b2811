#include "cli/output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kelvo {
namespace {

TEST(RenderTable, Layout) {
  EXPECT_EQ(render_table({}), "");
  EXPECT_EQ(render_table({{"a", "bb", "c"}, {"dddd", "e"}}), "a     bb  c\ndddd  e");
  EXPECT_EQ(render_table({{"  one cell  "}}), "  one cell  ");
  // Width counts bytes, padding counts characters: é is 2 bytes, 1 character.
  EXPECT_EQ(render_table({{"\xC3\xA9", "x"}, {"ab", "y"}}), "\xC3\xA9   x\nab  y");
  EXPECT_EQ(render_table({{}, {"a", "b"}}), "\na  b");
}

// Runs `fn` with standard output and error sent to files; returns what each received.
std::pair<std::string, std::string> capture(const std::function<void()>& fn) {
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

TEST(EmitJson, PlainAndThroughJq) {
  // The program ignores SIGPIPE at start-up; a jq that exits before reading its input must
  // not kill this test process either.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string json = R"({"a":1,"b":"x"})";
  struct Case {
    std::optional<std::string> expr;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {std::nullopt, json + "\n", ""},
      {".b", "\"x\"\n", ""},
      {"-c", json + "\n", ""},
      {"empty", "", ""},
      {"((((", json + "\n", "jq failed; showing raw json\n"},
      {".a | error", json + "\n", "jq failed; showing raw json\n"},
  };
  for (const auto& c : cases) {
    auto [out, err] = capture([&] { emit_json(json, c.expr); });
    EXPECT_EQ(out, c.out) << c.expr.value_or("<none>");
    EXPECT_EQ(err, c.err) << c.expr.value_or("<none>");
  }
}

TEST(EmitJson, MissingJqFallsBack) {
  const char* old = ::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-kelvo-path", 1);
  auto [out, err] = capture([] { emit_json("[]", std::string(".")); });
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(out, "[]\n");
  EXPECT_EQ(err, "jq not found; showing raw json\n");
}

}  // namespace
}  // namespace kelvo
