// Creates of numbered records started together: the number each one prints names what it
// made, also once every other create has landed, whatever order their writes took.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "sys/process.h"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr int kAtOnce = 8;
constexpr int kRounds = 6;

// One kind of create: what the k-th create of the test runs, and the command that shows the
// record a number names with what it must print for the k-th create's record.
struct NumberedCreate {
  const char* kind;
  bool needs_repo;
  std::vector<std::string> (*create)(const TempDir& dir, int k);
  std::vector<std::string> (*show)(const std::string& number);
  std::string (*shown)(const std::string& number, int k);
};

std::string patch_of(int k) {
  return "diff --git a/f" + std::to_string(k) + " b/f" + std::to_string(k) + "\n";
}

const NumberedCreate kCreates[] = {
    {"issue", false,
     [](const TempDir&, int k) {
       return std::vector<std::string>{"issue", "create", "--title", "t" + std::to_string(k)};
     },
     [](const std::string& n) {
       return std::vector<std::string>{"issue", "view", n};
     },
     [](const std::string& n, int k) {
       return "#" + n + " t" + std::to_string(k) + " [open]\n\n";
     }},
    {"pr", true,
     [](const TempDir& dir, int k) {
       const std::string file = "p" + std::to_string(k) + ".patch";
       dir.write(file, patch_of(k));
       return std::vector<std::string>{"pr", "create", "--base", "main", "--head", file, "--json"};
     },
     [](const std::string& n) {
       return std::vector<std::string>{"pr", "diff", n};
     },
     [](const std::string&, int k) { return patch_of(k); }},
};

TEST(CreateRace, EveryPrintedNumberNamesWhatItsCreateMade) {
  const std::regex number_field("^\\{\"number\":([0-9]+),");
  for (const NumberedCreate& c : kCreates) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    if (c.needs_repo) sh_in(dir.path(), "git init -q -b main");
    // The number each create printed, by the create's k.
    std::vector<std::string> printed;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::vector<std::string>> runs;
      for (int i = 0; i < kAtOnce; ++i) runs.push_back(c.create(dir, round * kAtOnce + i));
      const auto outs = run_together(dir.path(), runs);
      for (int i = 0; i < kAtOnce; ++i) {
        const RunOutput& o = outs[i];
        EXPECT_TRUE(o.status.success()) << args_label(runs[i]) << ": " << o.err;
        EXPECT_EQ(o.err, "") << args_label(runs[i]);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(o.out, m, number_field)) << o.out;
        printed.push_back(m.empty() ? std::string("0") : m[1].str());
      }
    }
    // Looked at once all have landed: a number that another create's record took since it was
    // printed shows that record instead.
    int wrong = 0;
    for (int k = 0; k < static_cast<int>(printed.size()); ++k) {
      const RunResult r = run_kelvo(dir.path(), c.show(printed[k]));
      const std::string want = c.shown(printed[k], k);
      if (r.code != 0 || r.out != want || !r.err.empty()) ++wrong;
      EXPECT_EQ(r.out, want) << "create " << k << " printed number " << printed[k];
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.code, 0);
    }
    EXPECT_EQ(wrong, 0) << "of " << printed.size() << " creates";
  }
}

}  // namespace
}  // namespace kelvo::e2e
