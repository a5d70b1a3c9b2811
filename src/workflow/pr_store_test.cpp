#include "workflow/pr_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "testing/store_fixture.h"

namespace kelvo {
namespace {

const std::string kA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
const std::string kC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
const std::string kTs1 = "2026-01-01T00:00:01.000000000Z";
const std::string kTs2 = "2026-01-01T00:00:02.000000000Z";

class PrStore : public test_support::StoreFixture {
 protected:
  void put_pr(const std::string& dir, const std::string& id, const std::string& created,
              const std::string& extra = "") {
    put("prs/" + dir + "/pr.md", "---\nid: " + id +
                                     "\ntitle: t\nstate: open\nbase: main\nhead: h\n" + extra +
                                     "created: " + created + "\n---\n");
  }
  std::vector<std::string> ids(const std::vector<Pr>& prs) {
    std::vector<std::string> out;
    for (const auto& p : prs) out.push_back(p.id);
    return out;
  }
};

TEST_F(PrStore, LoadSkipsWhatIsNoPullRequestAndSortsByCreatedThenId) {
  EXPECT_EQ(ids(*load_prs(root_)), std::vector<std::string>{});
  put_pr("c", kC, kTs1);
  put_pr("b", kB, kTs2);
  put_pr("a", kA, kTs1);
  fs::create_directories(root_ / "prs/empty");
  fs::create_directories(root_ / "prs/dir-file/pr.md");
  put("prs/plain-file", "x");
  fs::create_directory_symlink(root_ / "prs/a", root_ / "prs/link-to-a");
  fs::create_directories(root_ / "prs/linked-file");
  fs::create_symlink(root_ / "prs/c/pr.md", root_ / "prs/linked-file/pr.md");
  for (unsigned threads : {1u, 3u, 8u}) {
    auto prs = load_prs(root_, threads);
    ASSERT_TRUE(prs.ok());
    // The link to a directory is passed over; a pr.md that is a link to a file is read.
    EXPECT_EQ(ids(*prs), (std::vector<std::string>{kA, kC, kC, kB})) << threads;
    // An id read twice has the larger number in both places, as the number map gives it.
    EXPECT_EQ(pr_list_numbers(*prs), (std::vector<uint64_t>{1, 3, 3, 4})) << threads;
    EXPECT_EQ(pr_numbers(*prs).number_of(kC), 3u);
  }
}

TEST_F(PrStore, OrderIsCreatedThenIdByteForByte) {
  // Times that share long prefixes, differ only past the 16th byte, or differ in length, and
  // ties broken by id.
  const std::vector<std::string> times = {
      "2026-01-01T00:00:01Z",           "2026-01-01T00:00:01.5Z", "2026-01-01T00:00:01.000000000Z",
      "2026-01-01T00:00:01.000000001Z", "2026-01-01T00:00:10Z",   "2026-01-01T00:01:00.5Z",
      "2025-12-31T23:59:59.999999999Z", "2026-01-01T00:00:01.50Z"};
  std::vector<std::pair<std::string, std::string>> want;  // (created, id)
  for (int i = 0; i < 200; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-aaaa-4aaa-8aaa-aaaaaaaaaaaa", (i * 7919) % 1000);
    const std::string& created = times[(i * 31) % times.size()];
    put_pr("d" + std::to_string(i), id, created);
    want.emplace_back(created, id);
  }
  std::sort(want.begin(), want.end());
  for (unsigned threads : {1u, 8u}) {
    auto prs = load_prs(root_, threads);
    ASSERT_TRUE(prs.ok()) << prs.error().message;
    std::vector<std::pair<std::string, std::string>> got;
    for (const Pr& p : *prs) got.emplace_back(p.created, p.id);
    EXPECT_EQ(got, want) << threads;
    // The list's numbers are its places, the map's numbers too.
    const NumberMap map = pr_numbers(*prs);
    const std::vector<uint64_t> numbers = pr_list_numbers(*prs);
    for (size_t i = 0; i < prs->size(); ++i) {
      EXPECT_EQ(map.number_of((*prs)[i].id), numbers[i]) << i;
    }
  }
}

TEST_F(PrStore, ParallelLoadFailsAndWarnsAsTheSequentialOne) {
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    if (i % 7 == 3) {
      put("prs/d" + n + "/pr.md", i % 2 ? "no front matter\n" : "---\ntitle: x\n---\n");
    } else {
      put_pr("d" + n,
             "0000000" + std::string(1, static_cast<char>('a' + i % 6)) +
                 "-aaaa-4aaa-8aaa-aaaaaaaaaaaa",
             kTs1, i % 5 == 0 ? "schema: v0." + n + "\n" : "");
    }
  }
  auto run = [&](unsigned threads) {
    testing::internal::CaptureStderr();
    auto r = load_prs(root_, threads);
    std::string err = testing::internal::GetCapturedStderr();
    return std::make_pair(r.ok() ? std::string("ok") : r.error().message, err);
  };
  const auto sequential = run(1);
  EXPECT_NE(sequential.first, "ok");
  EXPECT_EQ(run(8), sequential);
  EXPECT_EQ(run(5), sequential);
  // Without the broken files every warning is printed, in listing order.
  for (int i = 3; i < 40; i += 7) fs::remove_all(root_ / ("prs/d" + std::to_string(i)));
  const auto clean = run(1);
  EXPECT_EQ(clean.first, "ok");
  EXPECT_NE(clean.second, "");
  EXPECT_EQ(run(8), clean);
}

TEST_F(PrStore, References) {
  put_pr(kA, kA, kTs1);
  put_pr(kB, kB, kTs2);
  put_pr("7", kC, kTs2);
  auto prs = load_prs(root_);
  ASSERT_TRUE(prs.ok());
  struct Case {
    std::string text;
    std::string want;  // the reference, or "error: <message>", or "usage: <message>"
  };
  const std::string long_text(200, '8');
  const Case cases[] = {
      {"1", kA},
      {"+2", kB},
      {"002", kB},
      {"3", kC},
      {"7", "7"},
      {" " + kB + "\n", kB},
      {"0", "error: 0: not found"},
      {"4", "error: 4: not found"},
      {"-1", "error: -1: not found"},
      {"+", "error: +: not found"},
      {"1.0", "error: 1.0: not found"},
      {"18446744073709551617", "error: 18446744073709551617: not found"},
      {"prs/" + kA, "error: prs/" + kA + ": not found"},
      {"../prs/" + kA, "error: ../prs/" + kA + ": not found"},
      {"..", "error: ..: not found"},
      {long_text, "error: " + long_text.substr(0, 160) + ": not found"},
      {"", "usage: pr <id|number>"},
      {" \r\n", "usage: pr <id|number>"},
  };
  for (const auto& c : cases) {
    auto r = resolve_pr_ref(root_, c.text, *prs);
    std::string got = r.ok() ? *r
                             : (r.error().kind == CliErrorKind::Usage ? "usage: " : "error: ") +
                                   r.error().message;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(PrView, ChecksFromTheCiField) {
  struct Case {
    std::optional<std::string> ci;
    std::string status;
    std::optional<std::string> conclusion;
  };
  const Case cases[] = {
      {std::nullopt, "queued", std::nullopt},   {"pass", "completed", "success"},
      {"fail", "completed", "failure"},         {"cancelled", "completed", "cancelled"},
      {"running", "in_progress", std::nullopt},
  };
  Pr pr;
  pr.id = kA;
  pr.title = "T";
  pr.state = "open";
  pr.base = "main";
  pr.head = "h";
  pr.draft = true;
  pr.created = kTs1;
  for (const auto& c : cases) {
    pr.ci = c.ci;
    PrView v = pr_view_with_checks(pr, 4);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.conclusion, c.conclusion);
    EXPECT_EQ(pr_json(v),
              "{\"number\":4,\"title\":\"T\",\"state\":\"open\",\"base\":\"main\","
              "\"head\":\"h\",\"draft\":true,\"databaseId\":\"" +
                  kA + "\",\"status\":\"" + c.status +
                  "\",\"conclusion\":" + (c.conclusion ? "\"" + *c.conclusion + "\"" : "null") +
                  ",\"createdAt\":\"" + kTs1 + "\"}");
  }
}

// The one update of a stored pull request: the edit gets the record as read, with its body,
// and what it keeps is not written; nothing is edited when the read fails.
TEST_F(PrStore, UpdateReadsEditsAndWritesBackWithTheBody) {
  const std::string text = "---\nid: " + kA +
                           "\ntitle: t\nstate: open\nbase: main\nhead: h\ncreated: " + kTs1 +
                           "\n---\nthe body\n";
  put("prs/dir/pr.md", text);
  auto kept = update_pr(root_, "dir", [](LoadedEntity<Pr>& loaded) {
    EXPECT_EQ(loaded.body, "the body\n");
    loaded.record.state = "closed";
    return PrChange::Keep;
  });
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->state, "closed");
  EXPECT_EQ(slurp(root_ / "prs/dir/pr.md"), text);

  auto written = update_pr(root_, "dir", [](LoadedEntity<Pr>& loaded) {
    loaded.record.state = "closed";
    loaded.record.updated = kTs2;
    return PrChange::Write;
  });
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written->state, "closed");
  EXPECT_EQ(slurp(root_ / "prs/dir/pr.md"),
            "---\nid: " + kA +
                "\ntitle: t\nstate: closed\nbase: main\nhead: h\ndraft: false\nissues: []\n"
                "ci: null\ncreated: " +
                kTs1 + "\nupdated: " + kTs2 + "\n---\nthe body\n");

  put("prs/broken/pr.md", "no front matter\n");
  struct Case {
    std::string ref;
    std::string message;
  };
  for (const Case& c :
       {Case{"missing", "pr.md: not found"}, Case{"broken", "pr.md: missing --- frontmatter"}}) {
    bool edited = false;
    auto r = update_pr(root_, c.ref, [&](LoadedEntity<Pr>&) {
      edited = true;
      return PrChange::Write;
    });
    ASSERT_FALSE(r.ok()) << c.ref;
    EXPECT_EQ(r.error().message(), c.message) << c.ref;
    EXPECT_FALSE(edited) << c.ref;
  }
  EXPECT_EQ(slurp(root_ / "prs/broken/pr.md"), "no front matter\n");
  EXPECT_FALSE(fs::exists(root_ / "prs/missing"));
}

// An update that comes while another holds the pull request's lock reads what that one wrote.
TEST_F(PrStore, UpdateWaitsForTheHeldLock) {
  put_pr("dir", kA, kTs1);
  auto taken = PrLock::take(root_, "dir");
  ASSERT_TRUE(taken.ok());
  std::optional<PrLock> held(std::move(taken).value());
  std::string seen;
  std::thread other([&] {
    auto r = update_pr(root_, "dir", [&](LoadedEntity<Pr>& loaded) {
      seen = loaded.record.state;
      loaded.record.ci = "pass";
      return PrChange::Write;
    });
    EXPECT_TRUE(r.ok());
  });
  // Under the lock it holds, the holder updates without waiting for itself.
  auto closed = update_pr(root_, *held, [](LoadedEntity<Pr>& loaded) {
    loaded.record.state = "closed";
    return PrChange::Write;
  });
  ASSERT_TRUE(closed.ok());
  held.reset();
  other.join();
  EXPECT_EQ(seen, "closed");
  EXPECT_EQ(slurp(root_ / "prs/dir/pr.md"),
            "---\nid: " + kA +
                "\ntitle: t\nstate: closed\nbase: main\nhead: h\ndraft: false\nissues: []\n"
                "ci: pass\ncreated: " +
                kTs1 + "\nupdated: null\n---\n");
}

TEST(RepoDir, ParentOfTheDataRoot) {
  EXPECT_EQ(repo_dir("/work/x/.brelt").value(), fs::path("/work/x"));
  EXPECT_EQ(repo_dir("/.brelt").value(), fs::path("/"));
  EXPECT_EQ(repo_dir(".brelt").ok(), false);
  EXPECT_EQ(repo_dir("/").error().message, "repo: not found");
}

}  // namespace
}  // namespace kelvo
