#include "workflow/merge_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/record_files.h"
#include "testing/store_fixture.h"

namespace kelvo {
namespace {

const std::string kPrId = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
const std::string kCreated = "2026-01-02T03:04:05.123456789Z";

class MergeRecords : public test_support::StoreFixture {
 protected:
  void put_record(const std::string& name, const std::string& verdict, bool applied,
                  const std::string& body) {
    put("merges/" + name, "---\npr: " + kPrId + "\napplied: " + (applied ? "true" : "false") +
                              "\nverdict: " + verdict + "\nresolved: []\ncreated: " + kCreated +
                              "\n---\n" + body);
  }
  std::optional<std::string> landed(const std::string& identity) {
    auto r = find_landed_merge(root_, identity);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r || !*r) return std::nullopt;
    return (*r)->pr;
  }
};

TEST_F(MergeRecords, LandedRecordNeedsPassAppliedAndTheExactLine) {
  struct Case {
    std::string name;
    std::string verdict;
    bool applied;
    std::string body;
    bool found;
  };
  const Case cases[] = {
      {"blanks around the line", "pass", true, "clean apply\n  patch: abc12345 \t\n", true},
      {"crlf body", "pass", true, "clean apply\r\npatch: abc12345\r\n", true},
      {"applied false", "pass", false, "patch: abc12345\n", false},
      {"verdict fail", "fail", true, "patch: abc12345\n", false},
      {"more text after the identity", "pass", true, "patch: abc12345 extra\n", false},
      {"another identity", "pass", true, "patch: abc123456\n", false},
      {"no patch line", "pass", true, "clean apply\n", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    put_record("2026-01-02T03-04-05.123456789Z.md", c.verdict, c.applied, c.body);
    EXPECT_EQ(landed("abc12345").has_value(), c.found) << c.name;
  }
}

TEST_F(MergeRecords, NamesThatAreNeverRead) {
  // Each of these holds a matching record but must be passed over; none may stop the scan
  // either, since a broken record beside them would.
  const std::string good = "patch: abc12345\n";
  put_record(".hidden.md", "pass", true, good);
  put_record("notes.txt", "pass", true, good);
  put_record(".md", "pass", true, good);
  put("merges/target/real.md", "x");
  fs::create_directories(root_ / "merges/dir.md");
  fs::create_symlink(dir_ / "outside.md", root_ / "merges/link.md");
  write_file(dir_ / "outside.md", "---\npr: " + kPrId +
                                      "\napplied: true\nverdict: pass\nresolved: []\ncreated: " +
                                      kCreated + "\n---\n" + good);
  EXPECT_EQ(landed("abc12345"), std::nullopt);
  put_record("z.md", "pass", true, good);
  EXPECT_EQ(landed("abc12345"), kPrId);
}

TEST_F(MergeRecords, AnUnreadableRecordEndsTheScan) {
  put_record("good.md", "pass", true, "patch: abc12345\n");
  put("merges/bad.md", "no front matter\n");
  // Listing order decides: the good record is found only when it comes first.
  bool good_first = false;
  for (const auto& e : fs::directory_iterator(root_ / "merges")) {
    const std::string name = e.path().filename().string();
    if (name == "good.md" || name == "bad.md") {
      good_first = name == "good.md";
      break;
    }
  }
  EXPECT_EQ(landed("abc12345").has_value(), good_first);
  fs::remove(root_ / "merges/bad.md");
  EXPECT_EQ(landed("abc12345"), kPrId);
  auto no_root = find_landed_merge(dir_ / "no-such-root", "abc12345");
  ASSERT_TRUE(no_root.ok());
  EXPECT_EQ(*no_root, std::nullopt);
}

TEST_F(MergeRecords, TheFirstDecidingRecordInListingOrderWinsAmongThousands) {
  // Enough records for the scan to read them on several threads: the answer must still be
  // that of a scan in listing order, whichever run of the listing a record falls in.
  constexpr int kRecords = 1200;
  const std::string other = "patch: 0000000000000000000000000000000000000000\n";
  for (int i = 0; i < kRecords; ++i)
    put_record("r" + std::to_string(i) + ".md", "pass", true, other);
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(root_ / "merges")) {
    order.push_back(e.path().filename().string());
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(kRecords));
  const std::string prA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  const std::string prB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  auto record_for = [&](const std::string& pr) {
    return "---\npr: " + pr + "\napplied: true\nverdict: pass\nresolved: []\ncreated: " + kCreated +
           "\n---\nclean apply\npatch: abc12345\n";
  };
  struct Case {
    std::string name;
    int match_a;  // listing places, -1 for none
    int match_b;
    int broken;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"one match late", kRecords - 1, -1, -1, prA},
      {"one match early", 3, -1, -1, prA},
      {"the earlier of two matches", 1000, 300, -1, prB},
      {"a broken record before the match", 1150, -1, 10, std::nullopt},
      {"a broken record after the match", 10, -1, 1150, prA},
      {"broken and matching in one run", 600, -1, 599, std::nullopt},
      {"matching just before the broken one", 599, -1, 600, prA},
      {"nothing matches", -1, -1, -1, std::nullopt},
      {"only a broken record", -1, -1, 800, std::nullopt},
  };
  const std::string plain = "---\npr: " + kPrId +
                            "\napplied: true\nverdict: pass\nresolved: []\ncreated: " + kCreated +
                            "\n---\n" + other;
  for (const auto& c : cases) {
    if (c.match_a >= 0) write_file(root_ / "merges" / order[c.match_a], record_for(prA));
    if (c.match_b >= 0) write_file(root_ / "merges" / order[c.match_b], record_for(prB));
    if (c.broken >= 0) write_file(root_ / "merges" / order[c.broken], "no front matter\n");
    auto found = find_landed_merge(root_, "abc12345");
    ASSERT_TRUE(found.ok()) << c.name;
    EXPECT_EQ(*found ? std::optional<std::string>((*found)->pr) : std::nullopt, c.want) << c.name;
    for (int at : {c.match_a, c.match_b, c.broken}) {
      if (at >= 0) write_file(root_ / "merges" / order[at], plain);
    }
  }
}

MergeRecord record(const std::string& pr) {
  MergeRecord r;
  r.pr = pr;
  r.applied = true;
  r.verdict = "pass";
  r.created = kCreated;
  return r;
}

TEST_F(MergeRecords, NewRecordTakesTheFirstFreeSuffix) {
  const std::string stamp = "2026-01-02T03-04-05.123456789Z";
  EXPECT_EQ(merge_record_stamp(kCreated), stamp);
  const auto taken = [&](int count) {
    std::vector<std::string> names = {stamp + ".md"};
    for (int i = 1; i < count; ++i) names.push_back(stamp + "-" + std::to_string(i) + ".md");
    return names;
  };
  struct Case {
    std::string name;
    std::vector<std::string> existing;
    std::vector<std::string> dirs;
    std::optional<std::string> want;  // none: nothing written
  };
  const Case cases[] = {
      {"none taken", {}, {}, "merges/" + stamp + ".md"},
      {"the first taken", {stamp + ".md"}, {}, "merges/" + stamp + "-1.md"},
      {"two taken", {stamp + ".md", stamp + "-1.md"}, {}, "merges/" + stamp + "-2.md"},
      // The suffix replaces the previous one; it is never appended to it.
      {"a suffix after a suffix",
       {stamp + ".md", stamp + "-1.md", stamp + "-1-1.md"},
       {},
       "merges/" + stamp + "-2.md"},
      {"a later one taken", {stamp + "-1.md"}, {}, "merges/" + stamp + ".md"},
      {"a directory takes the name", {}, {stamp + ".md"}, "merges/" + stamp + "-1.md"},
      {"63 taken", taken(63), {}, "merges/" + stamp + "-63.md"},
      // A run of taken names this long is no accident: the search gives up.
      {"64 taken", taken(64), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "merges");
    for (const auto& name : c.existing) put("merges/" + name, "x");
    for (const auto& name : c.dirs) fs::create_directories(root_ / "merges" / name);
    auto written = write_new_merge_record(root_, record(kPrId), "one\n");
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(root_ / "merges")) files += e.is_regular_file();
    if (!c.want) {
      ASSERT_FALSE(written.ok()) << c.name;
      EXPECT_EQ(written.error().message(), "merges: io error") << c.name;
      EXPECT_EQ(files, c.existing.size()) << c.name;
      continue;
    }
    ASSERT_TRUE(written.ok()) << c.name << ": " << written.error().message();
    EXPECT_EQ(written->string(), *c.want) << c.name;
    EXPECT_EQ(files, c.existing.size() + 1) << c.name;
    for (const auto& name : c.existing) EXPECT_EQ(slurp(root_ / "merges" / name), "x") << c.name;
  }
}

TEST_F(MergeRecords, NewRecordNeverReplacesOne) {
  const std::string stamp = "2026-01-02T03-04-05.123456789Z";
  auto first = write_new_merge_record(root_, record(kPrId), "one\n");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->string(), "merges/" + stamp + ".md");
  // A dangling link at the next name is not written through.
  fs::create_symlink(dir_ / "elsewhere.md", root_ / "merges" / (stamp + "-1.md"));
  auto second = write_new_merge_record(root_, record(kPrId), "two\n");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->string(), "merges/" + stamp + "-2.md");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.md"));
  EXPECT_EQ(slurp(root_ / *first), "---\npr: " + kPrId +
                                       "\napplied: true\nverdict: pass\nresolved: []\ncreated: " +
                                       kCreated + "\n---\none\n");
  auto loaded = read_entity_file<MergeRecord>(root_, *second);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->body, "two\n");
}

TEST_F(MergeRecords, ConcurrentWritersOfOneStampKeepEveryRecord) {
  constexpr int kWriters = 16;
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  std::vector<std::string> paths(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      go.fetch_add(1);
      while (go.load() < kWriters) {
      }
      auto r = write_new_merge_record(root_, record(kPrId), "n" + std::to_string(i) + "\n");
      if (r) paths[i] = r->string();
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> bodies;
  std::set<std::string> names(paths.begin(), paths.end());
  EXPECT_EQ(names.size(), static_cast<size_t>(kWriters));
  for (const auto& e : fs::directory_iterator(root_ / "merges")) {
    auto loaded = read_entity_file<MergeRecord>(root_, fs::path("merges") / e.path().filename());
    ASSERT_TRUE(loaded.ok()) << e.path();
    bodies.insert(loaded->body);
  }
  EXPECT_EQ(bodies.size(), static_cast<size_t>(kWriters));
}

}  // namespace
}  // namespace kelvo
