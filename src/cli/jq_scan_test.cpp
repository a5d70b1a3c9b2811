#include "cli/jq_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

TEST(JqFilterScan, OneInputAtATimeOrNot) {
  struct Case {
    std::string expr;
    bool one_jq;
  };
  const std::vector<Case> cases = {
      // Builtins that look at their input only, keywords, and what the filter defines.
      {"", true},
      {".title", true},
      {"select(.number % 2 == 0) | {number, title, labels: [.labels[] | ascii_upcase]}", true},
      {"def f(g; $x): g + $x; f(.number; 1)", true},
      {"reduce .labels[] as $l (0; . + 1)", true},
      {"if .number > 1 then .title elif .number < 0 then 1.5e3 else empty end", true},
      {"\"#\\(.number): \\(.title)\"", true},
      {"@sh \"echo \\(.title)\" | @base64d", true},
      {"$ENV.HOME, env.PATH, $ARGS", true},
      {"limit(1; .labels[]), first(.labels[]), getpath([\"title\"])", true},
      {"try error(\"x\") catch ., label $out | .labels[] | ., break $out", true},
      {". as {title: $t, $number} | [$t, $number]", true},
      // Names of fields and keys, strings and comments call nothing.
      {".input | .inputs, .[\"halt\"], \"input\", .e5, ..|numbers # input", true},
      {"{a: 1, title, \"b\": 2}", true},
      // What sees past one input, ends the run, writes on standard error or reads the clock.
      {"input", false},
      {"[., input]", false},
      {"inputs", false},
      {"input_line_number", false},
      {"input_filename", false},
      {"halt", false},
      {"\"x\" | halt_error(1)", false},
      {"debug", false},
      {"stderr", false},
      {"now", false},
      {"$__loc__", false},
      {"$ __loc__", false},
      {"{debug: 1, now}", false},
      {"import \"a\" as a; .", false},
      {"include \"a\"; .", false},
      // Wherever the filter names them.
      {"def f: input; f", false},
      {"{a: input}", false},
      {"{(input): 1}", false},
      {"\"\\(input)\"", false},
      {"\"\\(\"\\(input)\")\"", false},
      // Words it does not know, unless the filter defines them.
      {"foo", false},
      {"def foo: 1; foo", true},
      {"def f(foo): foo; f(1)", true},
      {"{a: 1, foo}", true},
      {"{a: if . then 1, foo else 2 end}", false},
      {"{a: if . then 1 else 2 end, foo}", true},
      {"..a", false},
      {"a::b", false},
      {"$ ENV", false},
      {"$__prog_args", false},
      {"@base32d", false},
      // jq's options, and what does not lex as jq.
      {"-c", false},
      {"-s", false},
      {"(.title", false},
      {".title)", false},
      {"\"title", false},
      {"if . then 1", false},
      {"end", false},
      {".t\xc3\xa9", false},
      {"'a'", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jq_filters_each_input_alone(c.expr), c.one_jq) << c.expr;
  }
}

}  // namespace
}  // namespace kelvo
