#include "workflow/ci_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <random>
#include <string>

#include "core/entity.h"
#include "core/record_files.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

TEST(CiFiles, SummaryText) {
  const std::vector<CiRunStep> steps = {{"10_build.sh", 0, 153}, {"20_test.sh", 0, 904}};
  EXPECT_EQ(ci_summary_text("2026-12-11T01-44-25.123456789Z", "running",
                            "2026-12-11T01:44:25.123457001Z", steps, "running: 20_test.sh 0.\n"),
            "---\n"
            "run: 2026-12-11T01-44-25.123456789Z\n"
            "verdict: running\n"
            "created: 2026-12-11T01:44:25.123457001Z\n"
            "steps:\n"
            "  - name: 10_build.sh\n"
            "    exit: 0\n"
            "    duration_ms: 153\n"
            "  - name: 20_test.sh\n"
            "    exit: 0\n"
            "    duration_ms: 904\n"
            "---\n"
            "running: 20_test.sh 0.\n");
  EXPECT_EQ(ci_summary_text("r", "pass", "c", {}, "pass.\n"),
            "---\nrun: r\nverdict: pass\ncreated: c\nsteps: []\n---\npass.\n");
  EXPECT_EQ(ci_summary_text("r", "fail", "c", {{"s", -1, 18446744073709551615ULL}}, ""),
            "---\nrun: r\nverdict: fail\ncreated: c\nsteps:\n  - name: s\n    exit: -1\n"
            "    duration_ms: 18446744073709551615\n---\n");
}

// Every step name must come back from the summary as the same text, whatever YAML would make
// of it written plain.
TEST(CiFiles, StepNamesReadBack) {
  struct Case {
    std::string name;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"10_build.sh", "10_build.sh"},
      {"a-b/c_d.E", "a-b/c_d.E"},
      {"my step", "\"my step\""},
      {"tab\there", "\"tab\\there\""},
      {"lf\ncr\r", "\"lf\\ncr\\r\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"a:b", "\"a:b\""},
      {"#x", "\"#x\""},
      // Plain characters that YAML reads as something other than text.
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"10", "\"10\""},
      {"-7", "\"-7\""},
      {"1e3", "\"1e3\""},
      {"0x1f", "\"0x1f\""},
      {"0o17", "\"0o17\""},
      {".inf", "\".inf\""},
      {"-.Inf", "\"-.Inf\""},
      {".NaN", "\".NaN\""},
      {"1.5", "\"1.5\""},
      {"-", "\"-\""},
      {"yes", "yes"},
      {"1.2.3", "1.2.3"},
      {"--", "--"},
      // Characters a reader refuses or folds inside quotes are escaped.
      {std::string("nul\x01\x7f", 5), "\"nul\\x01\\x7F\""},
      {"c1\xc2\x85\xc2\x9f", "\"c1\\x85\\x9F\""},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "\"ls\\u2028ps\\u2029\""},
      {"bom\xef\xbb\xbf\xef\xbf\xbe", "\"bom\\uFEFF\\uFFFE\""},
      {"rep\xef\xbf\xbd", "\"rep\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_step_name(c.name), c.written) << c.name;
    const std::string text =
        ci_summary_text("r", "pass", "2026-12-11T01:44:25.123457001Z", {{c.name, 0, 1}}, "pass.\n");
    auto loaded = parse_entity_text<CiRun>(text, "summary.md");
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message();
    ASSERT_EQ(loaded->record.steps.size(), 1u) << c.name;
    EXPECT_EQ(loaded->record.steps[0].name, c.name);
  }
}

TEST(CiFiles, CheckRunName) {
  struct Case {
    std::string word;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"2026-12-11T01-44-25.123456789Z", "2026-12-11T01-44-25.123456789Z"},
      {"  run-1\n", "run-1"},
      {"a.sh", "a.sh"},
      {".hidden", ".hidden"},
      {"../x", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {"..", ""},
      {"a..b", ""},
      {"-x", ""},
      {"   ", ""},
      {"", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    auto r = check_run_name(c.word);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.word;
      EXPECT_EQ(r.error().kind, CliErrorKind::Usage);
      EXPECT_EQ(r.error().message, "bad id");
    } else {
      ASSERT_TRUE(r.ok()) << c.word;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(CiFiles, RepoDirAndTempNames) {
  EXPECT_EQ(ci_repo_dir("/w/p/.brelt"), "/w/p");
  EXPECT_EQ(ci_repo_dir(".brelt"), ".");
  EXPECT_EQ(ci_temp_path("/r/summary.md"), fs::path("/r/summary.tmp"));
  EXPECT_EQ(ci_temp_path("/r/10_build.sh.log"), fs::path("/r/10_build.sh.tmp"));
  EXPECT_EQ(ci_temp_path("/r/.current"), fs::path("/r/.current.tmp"));
}

// The quick summary reader agrees with the full one on every text it accepts: summaries as
// the writer makes them, with names of every kind, and those texts damaged at random.
TEST(CiFiles, QuickReaderAgreesWithTheFullReader) {
  std::mt19937 rng(20261212);
  const std::vector<std::string> pieces = {
      "a",  "Z",  "0",   "9",    "-",    ".",   "/",  "_",    " ",    ":", "#",    "\"",
      "\\", "'",  "[",   "]",    "{",    "}",   "*",  "&",    "!",    "%", "@",    "`",
      ",",  "?",  "|",   ">",    "\t",   "\n",  "\r", "\x01", "\x7f", "é", "true", "null",
      "~",  "10", "1e3", "0x1f", ".inf", "---", "no", "- ",   ": ",   " #"};
  const std::vector<std::string> verdicts = {"pass", "fail", "running", "cancelled", "ok", "true"};
  const std::vector<std::string> runs = {
      "2026-12-11T01-44-25.123456789Z", "r-1", "true", "10", "a b", "x:y", ""};
  const std::vector<std::string> createds = {"2026-12-11T01:44:25.123457001Z",
                                             "2026-12-11T01:44:25Z", "2026-13-11T01:44:25Z",
                                             "yesterday"};
  const std::vector<std::string> bodies = {"pass.\n", "failed at x.\n", "", "a\n---\nb\n",
                                           "running: a 0.\n"};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  // The first value of a list half of the time: most texts should be good ones.
  auto mostly_first = [&](const auto& v) { return rng() % 2 == 0 ? v[0] : pick(v); };
  size_t quick_hits = 0;
  size_t full_hits = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<CiRunStep> steps(rng() % 4);
    for (CiRunStep& step : steps) {
      for (size_t n = 1 + rng() % 3; n > 0; --n) step.name += pick(pieces);
      step.exit = static_cast<int32_t>(rng() % 3 == 0 ? -static_cast<int32_t>(rng() % 300)
                                                      : static_cast<int32_t>(rng() % 256));
      step.duration_ms = rng() % 5 == 0 ? UINT64_MAX - rng() % 2 : rng() % 100000;
    }
    std::string text = ci_summary_text(mostly_first(runs), mostly_first(verdicts),
                                       mostly_first(createds), steps, pick(bodies));
    // Half of the texts are damaged: a byte changed, inserted or removed.
    for (int hits = round % 2 == 0 ? 0 : 1 + static_cast<int>(rng() % 3); hits > 0; --hits) {
      const size_t at = rng() % (text.size() + 1);
      const char c = "-: \"\\\n#0a[]{}'"[rng() % 15];
      switch (rng() % 3) {
        case 0:
          if (at < text.size()) text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        default:
          if (at < text.size()) text.erase(at, 1);
      }
    }
    const auto quick = quick_ci_run(text);
    const auto full = parse_ci_run_text(text, "summary.md");
    if (full) ++full_hits;
    if (!quick) continue;
    ++quick_hits;
    ASSERT_TRUE(full.ok()) << text;
    EXPECT_EQ(quick->run, full->record) << text;
    EXPECT_EQ(quick->body, full->body) << text;
    EXPECT_FALSE(full->schema_warning.has_value()) << text;
  }
  // Both readers accept a good share, so the comparison above is not vacuous.
  EXPECT_GT(quick_hits, 2000u);
  EXPECT_GT(full_hits, quick_hits);
}

using CiFileWriter = test_support::StoreFixture;

TEST_F(CiFileWriter, ReplacesWithoutWritingThroughLinks) {
  const fs::path target = dir_ / "a/b/summary.md";
  ASSERT_TRUE(write_ci_file(target, "one").ok());
  EXPECT_EQ(slurp(target), "one");
  EXPECT_FALSE(fs::exists(dir_ / "a/b/summary.tmp"));

  // A link planted at the temporary name is replaced, its target left alone; so is a hard link.
  write_file(dir_ / "victim", "keep");
  fs::create_symlink(dir_ / "victim", dir_ / "a/b/summary.tmp");
  ASSERT_TRUE(write_ci_file(target, "two").ok());
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(slurp(dir_ / "victim"), "keep");
  fs::create_hard_link(dir_ / "victim", dir_ / "a/b/summary.tmp");
  ASSERT_TRUE(write_ci_file(target, "three").ok());
  EXPECT_EQ(slurp(target), "three");
  EXPECT_EQ(slurp(dir_ / "victim"), "keep");

  // A file where a parent directory should be: the io error.
  write_file(dir_ / "f", "x");
  auto r = write_ci_file(dir_ / "f/summary.md", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CliErrorKind::Io);
  EXPECT_EQ(r.error().message, "ci: io error");
}

TEST_F(CiFileWriter, RunNamesTakeASuffixWhenTaken) {
  const std::string stamp = "2026-12-11T01:44:25.123456789Z";
  const std::string base = "2026-12-11T01-44-25.123456789Z";
  EXPECT_EQ(choose_run_name(root_, stamp), base);
  fs::create_directories(root_ / "ci/runs" / base);
  EXPECT_EQ(choose_run_name(root_, stamp), base + "-1");
  // Anything at the name counts, a file or a link to a directory too; a dangling link not.
  write_file(root_ / "ci/runs" / (base + "-1"), "");
  fs::create_directory_symlink(root_, root_ / "ci/runs" / (base + "-2"));
  fs::create_symlink(root_ / "nowhere", root_ / "ci/runs" / (base + "-3"));
  EXPECT_EQ(choose_run_name(root_, stamp), base + "-3");
}

}  // namespace
}  // namespace kelvo
