#include "core/numbering.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <tuple>

#include "core/store_io.h"

namespace kelvo {
namespace {

class Numbering : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-num-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    root_ = dir_ / ".brelt";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const fs::path& rel, const std::string& bytes) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // An issue file as the writer lays it out, under issues/<dir>/issue.md.
  void put_issue(const std::string& dir, const std::string& id, const std::string& created) {
    put("issues/" + dir + "/issue.md", "---\nid: " + id + "\ntitle: t\nstate: open\nlabels: []\n" +
                                           "created: " + created + "\n---\nbody\n");
  }

  fs::path dir_;
  fs::path root_;
};

std::string id_n(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-000000000000", n);
  return buf;
}

std::vector<std::pair<std::string, uint64_t>> pairs(const NumberMap& m) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [id, n] : m) out.emplace_back(std::string(id), n);
  return out;
}

std::string err_of(const CoreResult<NumberMap>& r) { return r.ok() ? "ok" : r.error().message(); }

TEST(FrontMatterValue, FindsTheKeyLine) {
  struct Case {
    std::string fm;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"id: abc", "abc"},
      {"title: x\nid: abc\n", "abc"},
      {"id:abc", "abc"},
      {"id: \"abc\"\n", "abc"},
      {"id: 'abc'\r\n", "abc"},
      {"id: 'abc\"", "'abc\""},          // only a matching pair is removed
      {"id: \"a\\u0041\"", "a\\u0041"},  // no escapes are read
      {"id:  abc  \t\r\n", "abc"},
      {"id: abc # note", "abc # note"},
      {"id: ''\n", std::nullopt},
      {"id:\n", std::nullopt},
      {"id: \"\n", "\""},
      {" id: abc\n", std::nullopt},
      {"id : abc\n", std::nullopt},
      {"identity: abc\n", std::nullopt},
      {"identity: x\nid: abc\nid: later\n", "abc"},
      {"title: |\n  id: inner\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = front_matter_value(c.fm, "id");
    EXPECT_EQ(v ? std::optional<std::string>(std::string(*v)) : std::nullopt, c.id) << c.fm;
  }
}

// The map as the numbering builds it: (id, number) pairs in id order, a repeated id next to
// itself.
NumberMap map_of(const std::vector<std::pair<std::string, uint64_t>>& by_id) {
  NumberMap::Builder b;
  for (const auto& [id, n] : by_id) b.add(id, n);
  return std::move(b).build();
}

TEST(NumberMapTest, KeepsTheLargerNumberOfARepeatedIdAndFindsBothWays) {
  const NumberMap m = map_of({{"a", 1}, {"b", 2}, {"b", 5}, {"c", 4}, {"d", 3}});
  EXPECT_EQ(pairs(m), (std::vector<std::pair<std::string, uint64_t>>{
                          {"a", 1}, {"b", 5}, {"c", 4}, {"d", 3}}));
  EXPECT_EQ(m.number_of("c"), 4u);
  EXPECT_EQ(m.number_of("zz"), std::nullopt);
  EXPECT_EQ(m.id_of(3), "d");
  EXPECT_EQ(m.id_of(2), std::nullopt);  // b's smaller number is not kept
  EXPECT_TRUE(m.contains("a"));
  EXPECT_EQ(m.find("b")->second, 5u);
  EXPECT_EQ(m.find("bb"), m.end());
  const NumberMap copy = m;  // copies share the ids and stay valid
  const NumberMap moved = NumberMap(m);
  EXPECT_EQ(copy, m);
  EXPECT_EQ(moved.id_of(1), "a");
  EXPECT_TRUE(map_of({}).empty());
}

// The packed key orders every pair exactly as the texts are ordered, wherever they differ:
// in the first sixteen bytes, past them, in a fraction's length, only in the id, in an id's
// digit against its letter; and it gives both texts back.
TEST(NumberingKeyTest, OrdersAsTheTextsAndGivesThemBack) {
  const std::vector<std::pair<std::string, std::string>> records = {
      {"2024-01-01T00:00:00Z", "00000000-0000-4000-8000-000000000000"},
      {"2024-01-01T00:00:00Z", "00000000-0000-4000-8000-00000000000f"},
      {"2024-01-01T00:00:00Z", "00000000-0000-4000-8000-00000000000a"},
      {"2024-01-01T00:00:00Z", "00000000-0000-4000-8000-000000000009"},
      {"2024-01-01T00:00:00Z", "f0000000-0000-4000-8000-000000000000"},
      {"2024-01-01T00:00:00.5Z", "00000000-0000-4000-8000-000000000000"},
      {"2024-01-01T00:00:00.45Z", "00000000-0000-4000-8000-000000000000"},
      {"2024-01-01T00:00:00.450Z", "00000000-0000-4000-8000-000000000000"},
      {"2024-01-01T00:00:00.123456789Z", "9fffffff-ffff-4fff-bfff-ffffffffffff"},
      {"2024-01-01T00:00:01Z", "00000000-0000-4000-8000-000000000000"},
      {"2024-01-01T00:01:00Z", "00000000-0000-4000-8000-000000000000"},
      {"2023-12-31T23:59:59.999999999Z", "abcdef01-2345-4678-9abc-def012345678"},
      {"2024-01-01T00:00:00", "00000000-0000-4000-8000-000000000000"},  // a prefix of the rest
  };
  for (const auto& [created, id] : records) {
    const NumberingKey key(created, id);
    EXPECT_EQ(key.created(), created);
    char text[NumberingKey::kIdLen];
    key.id_text(text);
    EXPECT_EQ(std::string(text, sizeof text), id);
    for (const auto& [created2, id2] : records) {
      const NumberingKey other(created2, id2);
      EXPECT_EQ(key < other, std::tie(created, id) < std::tie(created2, id2))
          << created << " " << id << " / " << created2 << " " << id2;
      EXPECT_EQ(NumberingKey::id_less(key, other), id < id2) << id << " / " << id2;
    }
  }
}

TEST_F(Numbering, MissingAndEmptyDirectories) {
  EXPECT_EQ(err_of(issue_number_map(root_)), "issues: not found");
  fs::create_directories(root_ / "issues");
  auto m = issue_number_map(root_);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->empty());
}

TEST_F(Numbering, QuickScanFixture) {
  const std::string t1 = "2024-05-01T10:00:00.000000000Z";
  const std::string t2 = "2024-05-02T10:00:00.000000000Z";
  put_issue(id_n(3), id_n(3), t1);
  put_issue(id_n(1), id_n(1), t1);  // same created: ordered by id
  put_issue(id_n(2), id_n(2), t2);
  // Quoted values, CRLF lines, no title (the scan reads only two keys), any directory name.
  put("issues/not-an-id/issue.md",
      "---\r\nid: \"" + id_n(9) + "\"\r\ncreated: '2024-04-01T00:00:00Z'\r\n---\r\n");
  // Two files with one id: both take a number, the map keeps the larger.
  put_issue("copy-a", id_n(7), "2024-01-01T00:00:00.000000000Z");
  put_issue("copy-b", id_n(7), "2024-12-01T00:00:00.000000000Z");
  // Skipped: no issue.md, an issue.md that is a directory or a FIFO (no wait for a writer), a
  // plain file, a link to a directory.
  fs::create_directories(root_ / "issues" / "empty");
  fs::create_directories(root_ / "issues" / "dir-in-place" / "issue.md");
  put("issues/stray.md", "---\nid: " + id_n(8) + "\ncreated: " + t1 + "\n---\n");
  fs::create_directory_symlink(root_ / "issues" / id_n(1), root_ / "issues" / "link");
  fs::create_directories(root_ / "issues" / "fifo");
  ASSERT_EQ(::mkfifo((root_ / "issues" / "fifo" / "issue.md").c_str(), 0644), 0);

  const std::vector<std::pair<std::string, uint64_t>> want = {
      {id_n(1), 3}, {id_n(2), 5}, {id_n(3), 4}, {id_n(7), 6}, {id_n(9), 2}};
  for (unsigned threads = 1; threads <= 9; ++threads) {
    auto m = issue_number_map(root_, threads);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(pairs(*m), want) << threads << " threads";
  }
  auto m = issue_number_map(root_);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(pairs(*m), want);
}

TEST_F(Numbering, SameNumbersOnOneThreadAndOnEight) {
  std::mt19937 rng(7);
  struct Entry {
    std::string id;
    std::string created;
  };
  std::vector<Entry> entries;
  for (int i = 0; i < 500; ++i) {
    // Few distinct times, so that many entries tie on created and are ordered by id.
    char created[40];
    std::snprintf(created, sizeof created, "2024-0%d-1%dT00:00:00.%09dZ", 1 + int(rng() % 3),
                  int(rng() % 3), int(rng() % 4));
    std::string id = id_n(int(rng() % 400));  // some ids repeat
    put_issue("d" + std::to_string(i), id, created);
    entries.push_back({id, created});
  }
  auto one = issue_number_map(root_, 1);
  auto eight = issue_number_map(root_, 8);
  ASSERT_TRUE(one.ok() && eight.ok());
  EXPECT_EQ(*one, *eight);
  // Every number from 1 to 500 is taken by exactly one file; repeated ids hide some.
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& e : entries) order.emplace_back(e.created, e.id);
  std::sort(order.begin(), order.end());
  for (size_t k = 0; k < order.size(); ++k) {
    const bool last_of_id = std::none_of(order.begin() + k + 1, order.end(), [&](const auto& o) {
      return o.second == order[k].second;
    });
    if (last_of_id) {
      EXPECT_EQ(one->number_of(order[k].second), k + 1);
    }
  }
}

TEST_F(Numbering, FilesTheQuickScanCannotReadEndTheNumbering) {
  const std::string good_created = "2024-01-01T00:00:00.000000000Z";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"too large",
       "---\nid: " + id_n(1) + "\ncreated: " + good_created + "\n---\n" +
           std::string(kEntityCap, 'x'),
       "issue.md: file over 256 KiB cap"},
      {"not utf-8", "---\nid: " + id_n(1) + "\ncreated: " + good_created + "\n---\n\xff",
       "issue.md: not utf-8"},
      {"id as a block scalar",
       "---\nid: |-\n  " + id_n(1) + "\ntitle: t\nstate: open\ncreated: " + good_created +
           "\n---\n",
       "issue.md: unreadable index fields"},
      {"comment after the id",
       "---\nid: " + id_n(1) + " # x\ntitle: t\nstate: open\ncreated: " + good_created + "\n---\n",
       "issue.md: unreadable index fields"},
      {"empty front matter", "---\n---\nbody\n", "issue.md: EOF while parsing a value"},
      {"no front matter", "just text\n", "issue.md: missing --- frontmatter"},
      {"empty file", "", "issue.md: missing --- frontmatter"},
      {"bad id", "---\nid: x\ntitle: t\nstate: open\ncreated: " + good_created + "\n---\n",
       "issue.md: bad value in `id`"},
      {"missing created", "---\nid: " + id_n(1) + "\ntitle: t\nstate: open\n---\n",
       "issue.md: missing field `created`"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    put_issue("fine", id_n(2), good_created);
    put("issues/broken/issue.md", c.text);
    for (unsigned threads : {1u, 2u}) {
      EXPECT_EQ(err_of(issue_number_map(root_, threads)), c.error) << c.name;
    }
  }
  // Exactly the cap is still read.
  fs::remove_all(root_);
  std::string head = "---\nid: " + id_n(1) + "\ncreated: " + good_created + "\n---\n";
  put("issues/a/issue.md", head + std::string(kEntityCap - head.size(), 'x'));
  auto m = issue_number_map(root_);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->number_of(id_n(1)), 1u);
}

TEST_F(Numbering, SortsByCreatedAndSkipsADirectoryWithoutAnIssue) {
  put_issue("a", id_n(1), "2024-03-01T00:00:00Z");
  fs::create_directories(root_ / "issues" / "missing");
  put_issue("b", id_n(2), "2024-02-01T00:00:00Z");
  auto m = issue_number_map(root_, 1);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(pairs(*m), (std::vector<std::pair<std::string, uint64_t>>{{id_n(1), 2}, {id_n(2), 1}}));
}

}  // namespace
}  // namespace kelvo
