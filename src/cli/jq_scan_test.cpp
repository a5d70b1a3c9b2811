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
      // A definition serves only calls of its own arity ...
      {"def f(a; b): a + b; f(1; 2)", true},
      {"def f (a) : a; f (1)", true},
      {"def f(x): x; f", false},
      {"def f: 1; f(.)", false},
      {"def f(a; b): a; f(1)", false},
      // ... in its own body and after it, up to the end of the group, argument, branch or try
      // it stands in ...
      {"def f(n): if n > 0 then f(n - 1) else n end; f(2)", true},
      {"def f: 1; [f, f] | f as $x | f", true},
      {"1 + def f: 1; f | f", true},
      {"(def f: 1; f) | f", false},
      {"def f: 1; (def g: 2; g), g", false},
      {"def f: 1; {a: f, b: (def g: 2; g)} | g", false},
      {"\"\\(def f: 1; f)\" + f", false},
      {"def f(x): x; f(def g: 1; g)", true},
      {"def f(x; y): x; f(def g: 1; g; 2)", true},
      {"def f(x; y): x; f(def g: 1; g; g)", false},
      {"reduce .labels[] as $l (def f: 1; f; f)", false},
      {"if . then def f: 1; f else 1 end", true},
      {"if def f: 1; f then f else 1 end", false},
      {"if . then def f: 1; f else f end", false},
      {"def f: 1; try f catch f", true},
      {"try def f: 1; f catch 1", true},
      {"try def f: 1; f catch f", false},
      {"try def f: 1; f, f catch f", false},
      {".labels | .[def f: 0; f : f]", false},
      {"def f: g; def g: 1; f", false},
      // ... its parameters only in its body, "$a" as much as "a" ...
      {"def f(g): g | g; f(.)", true},
      {"def f($a): a + $a; f(1)", true},
      {"def f(g): g; g", false},
      {"def f($a): a; a", false},
      {"def f(g): g(1); f(.)", false},
      // ... and nested definitions only in the body they stand in.
      {"def f: def g: 1; g; f", true},
      {"def f(x): def g(y): x + y; g(x); f(1)", true},
      {"def f: def g: 1; g; g", false},
      {"def f(x): def g: x; g; g", false},
      // jq has builtins it does not list, all named with a leading "_": never the filter's own.
      {"def _input(x): x; try _input catch \"none\"", false},
      {"def _foo: 1; _foo", false},
      {"def f(_g): _g; f(1)", false},
      {"_modify(paths; 1)", false},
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
