#include "cli/jq_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/jq_scan.h"
#include "cli/output.h"
#include "core/json_views.h"
#include "testing/stdio_capture.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

using test_support::capture;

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

// The records of `lines` (compact JSON texts, each followed by a line feed), each without its
// line feed.
std::vector<std::string_view> records_of(std::string_view lines) {
  std::vector<std::string_view> records;
  for (size_t at = 0; at < lines.size();) {
    const size_t eol = lines.find('\n', at);
    records.push_back(lines.substr(at, eol - at));
    at = eol + 1;
  }
  return records;
}

// Each record through emit_json on its own, one after another: the bytes a JqListPrinter must
// print for them.
void emit_json_each(std::string_view lines, const std::string& expr) {
  const JqExpr jq(expr);
  for (std::string_view record : records_of(lines)) emit_json(record, jq);
}

// The records through `printer`, then its end.
void print_through(JqListPrinter& printer, std::string_view lines) {
  for (std::string_view record : records_of(lines)) printer.add(record);
  printer.finish();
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
  // The printer that decides for itself, and the one forced to one jq over many records.
  auto chosen_by_printer = [&](const std::string& expr) {
    JqListPrinter printer(expr);
    print_through(printer, lines);
  };
  auto forced = [&](const std::string& expr) {
    JqListPrinter printer(expr, true);
    print_through(printer, lines);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expr);
    PathFor path(row.path);
    EXPECT_EQ(jq_filters_each_input_alone(row.expr), row.one_jq);
    const auto each = capture([&] { emit_json_each(lines, row.expr); });
    EXPECT_FALSE(each.first.empty());
    const auto chosen = capture([&] { chosen_by_printer(row.expr); });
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
