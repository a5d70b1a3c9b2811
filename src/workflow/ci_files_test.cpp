#include "workflow/ci_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <random>
#include <string>

#include "core/entity.h"
#include "core/record_files.h"
#include "core/text.h"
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

TEST(CiFiles, MarkerWords) {
  const std::string boot = "ee604779-3fc4-4a46-9458-bd6ccf16eefd";
  CiMarker marker;
  marker.run = "2026-12-11T01-44-25.123456789Z";
  marker.pid_word = "4321";
  EXPECT_EQ(ci_marker_text(marker), "2026-12-11T01-44-25.123456789Z 4321");
  marker.runner = ProcessStamp{4321, 77, boot};
  marker.step = ProcessStamp{4330, 80, boot};
  marker.mark = "0f6b4c1e-9d2a-4f7e-8c3b-5a1d2e3f4a5b";
  marker.pr = "123e4567-e89b-42d3-a456-426614174000";
  marker.groups = {ProcessStamp{4325, 78, boot}, ProcessStamp{4330, 80, boot}};
  marker.containers = {"kelvo-ci-1e", "kelvo-ci-1f"};
  const std::string text = ci_marker_text(marker);
  EXPECT_EQ(text, "2026-12-11T01-44-25.123456789Z 4321 runner=4321:77:" + boot +
                      " mark=0f6b4c1e-9d2a-4f7e-8c3b-5a1d2e3f4a5b"
                      " pr=123e4567-e89b-42d3-a456-426614174000 step=4330:80:" +
                      boot + " group=4325:78:" + boot + " group=4330:80:" + boot +
                      " container=kelvo-ci-1e container=kelvo-ci-1f");
  struct Case {
    std::string text;
    std::string back;  // the marker read, written again; "-" for none
  };
  const std::vector<Case> cases = {
      {text, text},
      {"", "-"},
      {" \t\n", "-"},
      {"run", "run "},
      {"run +12 extra words", "run +12"},
      // A runner stamp of another process than the second word names proves nothing.
      {"run 12 runner=13:1:" + boot, "run 12"},
      {"run -1 runner=-1:1:" + boot, "run -1"},
      {"run 4294967295 runner=4294967295:1:" + boot, "run 4294967295"},
      {"run 12 runner=12:1:" + boot + "\xc2\xa0step=9:2:" + boot,
       "run 12 runner=12:1:" + boot + " step=9:2:" + boot},
      {"run 12 step=x container=--all", "run 12"},
      {"run 12 container=kelvo-ci-", "run 12"},
      {"run 12 container=kelvo-ci-a;b", "run 12"},
      {"run 12 container=kelvo-ci-a container=kelvo-ci-b",
       "run 12 container=kelvo-ci-a container=kelvo-ci-b"},
      // A word that is no mark (too short, a list, anything beyond letters, digits and "-")
      // names no process.
      {"run 12 mark=abc", "run 12"},
      {"run 12 mark=aaaaaaaa,bbbbbbbb", "run 12"},
      {"run 12 mark=aaaaaaaa* mark=", "run 12"},
      {"run 12 mark=" + std::string(65, 'a'), "run 12"},
      {"run 12 mark=aaaaaaaa", "run 12 mark=aaaaaaaa"},
      // A pull request is named by its id alone: a number, a path or an option names none.
      {"run 12 pr=1 pr=../x pr=--all pr=", "run 12"},
      {"run 12 pr=123E4567-E89B-42D3-A456-426614174000", "run 12"},
      {"run 12 pr=123e4567-e89b-42d3-a456-426614174000",
       "run 12 pr=123e4567-e89b-42d3-a456-426614174000"},
      // A group is a leader's stamp; anything else names none.
      {"run 12 group=0 group=x:1:" + boot + " group=-5:1:" + boot, "run 12"},
      {"run 12 group=9:2:" + boot + " group=10:3:" + boot,
       "run 12 group=9:2:" + boot + " group=10:3:" + boot},
  };
  for (const Case& c : cases) {
    const auto read = parse_ci_marker(c.text);
    EXPECT_EQ(read ? ci_marker_text(*read) : "-", c.back) << c.text;
  }
}

TEST(CiFiles, RunnerCommandLines) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/usr/bin/kelvo\0ci\0run\0"s, true},
      {"kelvo\0--json\0ci\0rerun\0abc\0"s, true},
      {"build/kelvo\0ci\0run\0--docker\0"s, true},
      {"kelvo\0ci\0cancel\0"s, false},
      {"vim\0kelvo.txt\0ci\0run\0"s, true},
      {"tail\0-f\0kelvo.txt\0"s, false},
      {"sh\0-c\0kelvo ci run\0"s, false},
      {"kelvo\0run\0ci\0"s, false},
      {""s, false},
  };
  for (const auto& [cmdline, runner] : cases) {
    EXPECT_EQ(is_ci_runner_cmdline(cmdline), runner) << cmdline;
  }
}

TEST(CiFiles, ContainerNames) {
  const std::string a = new_container_name();
  const std::string b = new_container_name();
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_container_name(a)) << a;
  EXPECT_EQ(a.substr(0, 9), "kelvo-ci-");
  for (const char* bad :
       {"", "kelvo-ci-", "-kelvo-ci-a", "other", "kelvo-ci-a b", "kelvo-ci-a/b"}) {
    EXPECT_FALSE(is_container_name(bad)) << bad;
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

// The quick summary reader against the full one, case by case: where the quick reader takes
// a text it gives what the full reader gives, and whatever the full reader refuses (or reads
// in a way the quick reader does not follow) the quick reader leaves alone.
TEST(CiFiles, QuickReaderTableAgainstTheFullReader) {
  const std::string head =
      "---\nrun: 2026-12-11T01-44-25.123456789Z\nverdict: pass\n"
      "created: 2026-12-11T01:44:25.123457001Z\n";
  const auto one_step = [&](const std::string& name_line, const std::string& rest = "") {
    return head + "steps:\n  - name: " + name_line + "\n    exit: 0\n    duration_ms: 7\n" + rest +
           "---\npass.\n";
  };
  const std::string long_key(1100, 'k');
  struct Case {
    std::string what;
    std::string text;
    bool quick;  // whether the quick reader takes it
    bool full;   // whether the store's read takes it: UTF-8, then the full parse
  };
  const std::vector<Case> cases = {
      {"no steps", head + "steps: []\n---\npass.\n", true, true},
      {"no steps, no body", head + "steps: []\n---\n", true, true},
      {"one step", one_step("10_build.sh"), true, true},
      {"body with a fence", head + "steps: []\n---\na\n---\nb\n", true, true},
      {"quoted name with escapes", one_step("\"a \\\"b\\\" \\\\ \\t\\n\\r\""), true, true},
      {"quoted true", one_step("\"true\""), true, true},
      {"quoted null", one_step("\"null\""), true, true},
      {"quoted number", one_step("\"10\""), true, true},
      {"quoted float", one_step("\".inf\""), true, true},
      {"quoted dash", one_step("\"-\""), true, true},
      // A name the writer would have written otherwise.
      {"plain true", one_step("true"), false, false},
      {"plain null", one_step("null"), false, false},
      {"plain tilde", one_step("~"), false, false},
      {"plain number", one_step("10"), false, false},
      {"plain hex", one_step("0x1f"), false, false},
      {"plain dash", one_step("-"), false, false},
      {"quoted plain name", one_step("\"build\""), false, true},
      {"single quotes", one_step("'a b'"), false, true},
      {"hex escape", one_step("\"\\x41\""), false, true},
      {"unicode escape", one_step("\"\\u2028\""), false, true},
      {"name with a space, plain", one_step("a b"), false, true},
      {"name with a colon, plain", one_step("a:b"), false, true},
      {"empty name", one_step(""), false, false},
      {"unclosed quote", one_step("\"abc"), false, false},
      {"quote inside", one_step("\"a\"b\""), false, false},
      // The store's caps on brackets and asterisks count past an escaped quote.
      {"brackets after an escaped quote", one_step("\"\\\" " + std::string(33, '[') + "\""), false,
       false},
      {"asterisks after an escaped quote", one_step("\"\\\" " + std::string(101, '*') + "\""),
       false, false},
      {"brackets within the caps", one_step("\"\\\" " + std::string(32, '[') + "\""), true, true},
      {"brackets in a name", one_step("\"" + std::string(40, '[') + "\""), true, true},
      // Comments, keys and layouts the writer never makes.
      {"comment after a name", one_step("build # x"), false, true},
      {"comment line", head + "# note\nsteps: []\n---\n", false, true},
      {"comment after steps", head + "steps: [] # none\n---\n", false, true},
      {"comment after the verdict",
       "---\nrun: r\nverdict: pass # x\ncreated: 2026-12-11T01:44:25Z\nsteps: []\n---\n", false,
       true},
      {"schema key", head + "steps: []\nschema: v0\n---\n", false, true},
      {"unknown key", head + "steps: []\nextra: 1\n---\n", false, true},
      {"long key", head + "steps: []\n" + long_key + ": 1\n---\n", false, false},
      {"long key line", head + "steps: []\n" + long_key + "\n---\n", false, false},
      {"long run",
       "---\nrun: " + long_key +
           "\nverdict: pass\ncreated: 2026-12-11T01:44:25Z\n"
           "steps: []\n---\n",
       true, true},
      {"steps opened, none given", head + "steps:\n---\n", false, true},
      {"steps: [] with more", head + "steps: []x\nsteps:\n---\n", false, false},
      {"no duration", head + "steps:\n  - name: a\n    exit: 0\n---\n", false, true},
      {"keys reordered",
       "---\nverdict: pass\nrun: r\ncreated: 2026-12-11T01:44:25Z\n"
       "steps: []\n---\n",
       false, true},
      {"repeated key", head + "steps: []\nrun: x\n---\n", false, false},
      {"crlf lines",
       "---\r\nrun: r\r\nverdict: pass\r\ncreated: 2026-12-11T01:44:25Z\r\n"
       "steps: []\r\n---\r\n",
       false, true},
      {"tab in the body", head + "steps: []\n---\na\tb\n", false, true},
      {"trailing space",
       "---\nrun: r \nverdict: pass\ncreated: 2026-12-11T01:44:25Z\n"
       "steps: []\n---\n",
       false, true},
      // Numbers the writer would have written otherwise, or that are out of range.
      {"exit with plus", head + "steps:\n  - name: a\n    exit: +1\n    duration_ms: 1\n---\n",
       false, true},
      {"exit with zeros", head + "steps:\n  - name: a\n    exit: 007\n    duration_ms: 1\n---\n",
       false, false},
      {"negative zero", head + "steps:\n  - name: a\n    exit: -0\n    duration_ms: 1\n---\n",
       false, true},
      {"negative exit", head + "steps:\n  - name: a\n    exit: -9\n    duration_ms: 1\n---\n", true,
       true},
      {"exit beyond 32 bits",
       head + "steps:\n  - name: a\n    exit: 4294967296\n    duration_ms: 1\n---\n", false, false},
      {"duration at the top",
       head + "steps:\n  - name: a\n    exit: 0\n    duration_ms: 9223372036854775807\n---\n", true,
       true},
      {"duration beyond it",
       head + "steps:\n  - name: a\n    exit: 0\n    duration_ms: 9223372036854775808\n---\n",
       false, true},
      // Values that fail validation, or do not read as text.
      {"unknown verdict",
       "---\nrun: r\nverdict: exploded\ncreated: 2026-12-11T01:44:25Z\n"
       "steps: []\n---\n",
       false, false},
      {"bad created",
       "---\nrun: r\nverdict: pass\ncreated: 2026-13-11T01:44:25Z\n"
       "steps: []\n---\n",
       false, false},
      {"run reads as a number",
       "---\nrun: 10\nverdict: pass\ncreated: 2026-12-11T01:44:25Z\n"
       "steps: []\n---\n",
       false, false},
      {"run reads as null",
       "---\nrun: null\nverdict: pass\ncreated: 2026-12-11T01:44:25Z\n"
       "steps: []\n---\n",
       false, false},
      // Bytes beyond ASCII: letters, characters the YAML reader refuses, and invalid UTF-8.
      {"letters", one_step("\"\xc3\xa9t\xc3\xa9\""), false, true},
      {"letters in the body", head + "steps: []\n---\n\xc3\xa9\n", false, true},
      {"next line", one_step("\"a\xc2\x85\""), false, true},
      {"byte-order mark", one_step("\"\xef\xbb\xbf\""), false, true},
      {"invalid UTF-8 in a name", one_step("\"\xff\""), false, false},
      {"invalid UTF-8 in the body", head + "steps: []\n---\n\xc3(\n", false, false},
      {"control character", one_step("\"a\x01\""), false, false},
      {"nul", head + std::string("steps: []\n---\n\0", 15), false, true},
      // Torn files, as a run killed mid-write would never leave but a disk might.
      {"no closing fence", head + "steps: []\n", false, false},
      {"torn", "---\nrun: r\nverdict: pa", false, false},
      {"empty", "", false, false},
  };
  for (const Case& c : cases) {
    const auto quick = quick_ci_run(c.text);
    EXPECT_EQ(quick.has_value(), c.quick) << c.what;
    const auto full = parse_ci_run_text(c.text, "summary.md");
    EXPECT_EQ(is_utf8(c.text) && full.ok(), c.full) << c.what;
    if (!quick) continue;
    ASSERT_TRUE(c.full && full.ok()) << c.what;
    EXPECT_EQ(quick->run, full->record) << c.what;
    EXPECT_EQ(quick->body, full->body) << c.what;
    EXPECT_FALSE(full->schema_warning.has_value()) << c.what;
    EXPECT_TRUE(full->warnings.empty()) << c.what;
  }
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

  // A rename that fails (a directory in the target's place) leaves no temporary file.
  write_file(dir_ / "c/summary.md/x", "x");
  r = write_ci_file(dir_ / "c/summary.md", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "ci: io error");
  EXPECT_FALSE(fs::exists(dir_ / "c/summary.tmp"));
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

// A run of taken names this long is planted: the choice gives up rather than probe on.
TEST_F(CiFileWriter, RunNamesGiveUpAfterARunOfTakenNames) {
  const std::string stamp = "2026-12-11T01:44:25.123456789Z";
  const std::string base = "2026-12-11T01-44-25.123456789Z";
  fs::create_directories(root_ / "ci/runs" / base);
  for (int n = 1; n < 63; ++n) {
    fs::create_directories(root_ / "ci/runs" / (base + "-" + std::to_string(n)));
  }
  EXPECT_EQ(choose_run_name(root_, stamp), base + "-63");
  fs::create_directories(root_ / "ci/runs" / (base + "-63"));
  EXPECT_EQ(choose_run_name(root_, stamp), std::nullopt);
}

}  // namespace
}  // namespace kelvo
