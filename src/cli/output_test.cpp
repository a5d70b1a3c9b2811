#include "cli/output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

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

// jq's output up to the bound is held, so that a jq failing after it still gets the raw
// JSON; past the bound it is passed through, and a later failure is said on standard error.
TEST(EmitJson, HeldUpToTheBoundThenPassedThrough) {
  ::signal(SIGPIPE, SIG_IGN);
  // `.s` prints the string quoted with a line feed: exactly the bound, then one byte more.
  const std::string at_bound = "{\"s\":\"" + std::string(kJqHeldBytes - 3, 'x') + "\"}";
  const std::string over_bound = "{\"s\":\"" + std::string(kJqHeldBytes - 2, 'x') + "\"}";
  const std::string over_out = "\"" + std::string(kJqHeldBytes - 2, 'x') + "\"\n";
  struct Case {
    std::string name;
    const std::string& json;
    std::string expr;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"held, then failed", at_bound, ".s, error(\"e\")", at_bound + "\n",
       "jq failed; showing raw json\n"},
      {"passed through", over_bound, ".s", over_out, ""},
      {"passed through, then failed", over_bound, ".s, error(\"e\")", over_out,
       "jq failed after its output was passed through\n"},
  };
  for (const auto& c : cases) {
    auto [out, err] = capture([&] { emit_json(c.json, c.expr); });
    EXPECT_EQ(out.size(), c.out.size()) << c.name;
    EXPECT_TRUE(out == c.out) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

// The printers hand the view's text to emit_json: the text and a line feed, or jq's output.
TEST(PrintJson, ViewsAsTextOrThroughJq) {
  ::signal(SIGPIPE, SIG_IGN);
  IssueView v;
  v.number = 7;
  v.title = "Crash";
  v.state = "open";
  v.created = "t0";
  const std::vector<CommentEntry> comments = {{IssueComment{"c1", "bob", "t1"}, "first"}};
  nlohmann::json review;
  review["id"] = "rid";
  review["created"] = "t5";
  struct Case {
    std::string name;
    std::function<void()> print;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"issue view", [&] { print_issue_view_json(v, comments, std::nullopt); },
       issue_view_json(v, comments) + "\n"},
      {"merge record",
       [] {
         print_merge_record_json({"pid", true, "pass", {"a.c"}, "t3"}, std::nullopt);
       },
       R"({"pr":"pid","applied":true,"verdict":"pass","resolved":["a.c"],"created":"t3"})"
       "\n"},
      {"release",
       [] {
         print_release_json({"1.0.0", std::nullopt, "t4", "notes", "none"}, std::nullopt);
       },
       R"({"version":"1.0.0","title":null,"created":"t4","body":"notes","status":"none"})"
       "\n"},
      {"install result",
       [] {
         print_install_result_json({"./install.sh", "", "v1", "install.sh"}, std::nullopt);
       },
       R"({"path":"./install.sh","sha256":"","ref":"v1","method":"install.sh"})"
       "\n"},
      {"wiki page",
       [] {
         print_wiki_page_json({"a/b.md", "B", 42}, std::nullopt);
       },
       R"({"path":"a/b.md","title":"B","size":42})"
       "\n"},
      {"value", [&] { print_json_value(review, std::nullopt); },
       R"({"created":"t5","id":"rid"})"
       "\n"},
      {"through jq",
       [] {
         print_label_json({"x", std::nullopt, std::nullopt}, ".name");
       },
       "\"x\"\n"},
      {"unserialisable",
       [] {
         print_label_json({"\xc3", std::nullopt, std::nullopt}, {});
       },
       "{}\n"},
  };
  for (const auto& c : cases) {
    auto [out, err] = capture(c.print);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(err, "") << c.name;
  }
}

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

// Five records of one list kind, each a compact JSON text followed by a line feed; the second
// holds "MARK-A" and the fourth "MARK-B".
std::string list_records(const std::string& kind) {
  const std::vector<std::string> titles = {"Crash \xc3\xa9 one", "MARK-A parser", "three",
                                           "MARK-B \"four\"", "five \xe2\x9c\x93"};
  std::string lines;
  for (size_t i = 0; i < titles.size(); ++i) {
    const std::string created = "2026-01-0" + std::to_string(i + 1) + "T00:00:00.000000000Z";
    if (kind == "issue") {
      IssueView v;
      v.number = i + 1;
      v.title = titles[i];
      v.state = i % 2 ? "open" : "closed";
      if (i % 2) v.labels = {"bug", "ui"};
      v.milestone = i == 2 ? std::optional<std::string>("beta") : std::nullopt;
      v.body = "body\n" + titles[i];
      v.created = created;
      v.comments = i;
      lines += issue_json(v);
    } else if (kind == "task") {
      TaskView v;
      v.id = "0000000" + std::to_string(i) + "-0000-4000-8000-000000000000";
      v.status = i % 2 ? "todo" : "done";
      v.title = titles[i];
      v.body = "body\n";
      v.created = created;
      if (i == 1) v.issue = "11111111-1111-4111-8111-111111111111";
      lines += task_json(v);
    } else {
      lines += ci_run_json(CiRun{created + "-" + titles[i], i % 2 ? "fail" : "pass", created, {}});
    }
    lines += '\n';
  }
  return lines;
}

// The first executable named jq on the search path; empty when there is none.
std::string real_jq() {
  const char* path = ::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/jq";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// The search path replaced for one scope.
class PathFor {
 public:
  explicit PathFor(const std::string& path) {
    const char* old = ::getenv("PATH");
    saved_ = old ? old : "";
    if (!path.empty()) ::setenv("PATH", path.c_str(), 1);
  }
  ~PathFor() { ::setenv("PATH", saved_.c_str(), 1); }
  PathFor(const PathFor&) = delete;
  PathFor& operator=(const PathFor&) = delete;

 private:
  std::string saved_;
};

// One jq over a list's records, or one per record: a table of filters, each run record by
// record (the reference), through the printer that decides for itself, and through the one-jq
// path forced; stdout and stderr compared whole.
class JqListTest : public test_support::StoreFixture,
                   public ::testing::WithParamInterface<std::string> {};

TEST_P(JqListTest, OneJqPrintsWhatOneJqPerRecordPrints) {
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("KELVO_JQ_TEST", "from the environment", 1);
  const std::string lines = list_records(GetParam());

  // A jq that prints what is not UTF-8 where the real one prints the word BADBYTE.
  const std::string jq = real_jq();
  ASSERT_FALSE(jq.empty());
  const fs::path fake = dir_ / "fake";
  write_file(fake / "jq", "#!/bin/sh\n" + jq + " \"$@\" | sed 's/BADBYTE/\\xff/g'\n");
  fs::permissions(fake / "jq", fs::perms::owner_all);
  const std::string fake_path = fake.string() + ":" + ::getenv("PATH");

  enum class Forced { Same, Differs, Unchecked };
  struct Row {
    std::string expr;
    bool one_jq;
    Forced forced;
    std::string path = {};  // the search path, when not ours
  };
  const std::string marked = "(tojson | contains(\"MARK\"))";
  const std::vector<Row> rows = {
      {".", true, Forced::Same},
      {".title", true, Forced::Same},
      {"select" + marked, true, Forced::Same},
      {"{number, title, x: $ENV.KELVO_JQ_TEST}", true, Forced::Same},
      {"limit(1; .[]), first(.[]), getpath([\"title\"])", true, Forced::Same},
      {"@sh \"echo \\(.title // .run)\"", true, Forced::Same},
      // jq fails on some records, on all of them, or on the filter itself.
      {"if " + marked + " then error(\"marked\") else keys end", true, Forced::Same},
      {"keys[0], error(\"always\")", true, Forced::Same},
      {".title |", true, Forced::Same},
      // Past one input or past the run: the one jq would print other bytes, or fail.
      {"input", false, Forced::Unchecked},
      {"[., input]", false, Forced::Unchecked},
      {"input_line_number", false, Forced::Differs},
      {"[., (first(inputs) // null)]", false, Forced::Differs},
      {".title, halt", false, Forced::Unchecked},
      {"halt_error", false, Forced::Same},
      {"debug | .title", false, Forced::Same},
      {"$__loc__", false, Forced::Same},
      {"-c", false, Forced::Same},
      // Output that is not UTF-8; jq missing.
      {"if " + marked + " then \"BADBYTE\" else .title end", true, Forced::Same, fake_path},
      {".title", true, Forced::Same, "/nonexistent-kelvo-path"},
      // One record past the 16 MiB pass-through bound; the batch past its share of it.
      {"if tojson | contains(\"MARK-B\") then (\"x\" * 4000) as $s | range(4300) | $s "
       "else .title end",
       true, Forced::Same},
      {"(\"x\" * 4000) as $s | range(150) | $s", true, Forced::Same},
  };
  auto forced = [&](const std::string& expr) {
    JqListPrinter printer(expr, true);
    for (size_t at = 0; at < lines.size();) {
      const size_t eol = lines.find('\n', at);
      printer.add(std::string_view(lines).substr(at, eol - at));
      at = eol + 1;
    }
    printer.finish();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expr);
    PathFor path(row.path);
    EXPECT_EQ(jq_filters_each_input_alone(row.expr), row.one_jq);
    const auto each = capture([&] { emit_json_each(lines, row.expr); });
    EXPECT_FALSE(each.first.empty());
    const auto chosen = capture([&] { emit_json_lines(lines, row.expr); });
    EXPECT_EQ(chosen.first.size(), each.first.size());
    EXPECT_TRUE(chosen.first == each.first);
    EXPECT_EQ(chosen.second, each.second);
    if (row.forced == Forced::Unchecked) continue;
    const auto one = capture([&] { forced(row.expr); });
    if (row.forced == Forced::Same) {
      EXPECT_EQ(one.first.size(), each.first.size());
      EXPECT_TRUE(one.first == each.first);
      EXPECT_EQ(one.second, each.second);
    } else {
      EXPECT_NE(one.first, each.first);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lists, JqListTest, ::testing::Values("issue", "task", "ci"));

// A list of many batches, with records failing in three of them: the others print what their
// jq printed, the failing ones print their records as one jq per record would.
TEST(JqListPrinter, ManyBatchesSomeFailing) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string filler(10000, 'x');
  std::string lines;
  std::vector<std::string> records;
  for (uint64_t n = 1; n <= 1200; ++n) {
    IssueView v;
    v.number = n;
    v.title = "t" + std::to_string(n);
    v.state = "open";
    v.body = filler;
    v.created = "c";
    records.push_back(issue_json(v));
    lines += records.back() + "\n";
  }
  auto print = [&](const std::string& expr) {
    return capture([&] {
      JqListPrinter printer(expr);
      for (const auto& r : records) printer.add(r);
      printer.finish();
    });
  };
  std::string numbers, some_raw;
  for (uint64_t n = 1; n <= 1200; ++n) {
    numbers += std::to_string(n) + "\n";
    some_raw += n % 500 == 7 ? records[n - 1] + "\n" : std::to_string(n) + "\n";
  }
  EXPECT_TRUE(print(".number") == std::make_pair(numbers, std::string()));
  const auto failing = print("if .number % 500 == 7 then error(\"x\") else .number end");
  EXPECT_EQ(failing.first.size(), some_raw.size());
  EXPECT_TRUE(failing.first == some_raw);
  EXPECT_EQ(failing.second,
            "jq failed; showing raw json\njq failed; showing raw json\n"
            "jq failed; showing raw json\n");
}

}  // namespace
}  // namespace kelvo
