#include "core/listing.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// A directory read one entry at a time: its names, then the end, or an error where it would
// end when `unreadable_end`.
class FakeDir {
 public:
  FakeDir(std::vector<std::string> names, bool unreadable_end)
      : names_(std::move(names)), unreadable_end_(unreadable_end) {}
  Result<bool, ListError> next(DirEntry& entry) {
    if (at_ == names_.size()) {
      if (unreadable_end_) return Err<ListError>{ListError{ListErrorKind::Io, 5}};
      return false;
    }
    entry.name = names_[at_++];
    entry.type = EntryType::File;
    return true;
  }

 private:
  std::vector<std::string> names_;
  bool unreadable_end_;
  size_t at_ = 0;
};

// What one batch tells: the names it loaded, and the first that failed.
struct Told : FirstError<std::string> {
  std::vector<std::string> loaded;
};

// Keeps every name by itself as its key; a name starting "bad" fails its load, "oom" runs out
// of memory.
class NameWorker {
 public:
  using Order = TextOrder;
  using Outcome = Told;
  void load(const ListedName& entry, Placer<Order>& out, Told& told) {
    const std::string name(entry.name);
    if (name.starts_with("oom")) throw std::bad_alloc();
    if (name.starts_with("bad")) {
      told.error = name + ": failed";
      return;
    }
    told.loaded.push_back(name);
    names.push_back(name);
    out.add(names.back(), 0);
  }
  std::deque<std::string> names;
};

// The listing's end by the one rule, on one thread and on four, batches of one name.
TEST(ListingEnd, OutOfMemoryThenTheFirstFailedRecordThenWhatWasRead) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    bool unreadable_end;
    std::string result;  // "ok", or the error
    std::vector<std::string> told;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"a whole directory", {"c", "a", "b"}, false, "ok", {"c", "a", "b"}, {"a", "b", "c"}},
      {"the end cannot be read", {"c", "a", "b"}, true, "ok", {"c", "a", "b"}, {"a", "b", "c"}},
      {"the first failed record by place",
       {"a", "bad1", "c", "bad0"},
       false,
       "bad1: failed",
       {"a"},
       {}},
      {"out of memory before any failed record",
       {"oom", "bad1", "a"},
       false,
       "broke: out of memory",
       {},
       {}},
      {"a failed record before running out of memory",
       {"a", "bad1", "oom"},
       false,
       "bad1: failed",
       {"a"},
       {}},
  };
  for (const auto& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      Listing<NameWorker> listing(threads, 1, [] { return NameWorker(); });
      FakeDir dir(c.entries, c.unreadable_end);
      listing.add_entries(dir, [](const DirEntry&) { return true; });
      std::vector<std::string> told;
      auto end = listing.finish(
          [](LoadBreak why) { return "broke: " + std::string(load_break_cause(why)); },
          [&](const Told& t) { told.insert(told.end(), t.loaded.begin(), t.loaded.end()); });
      EXPECT_EQ(end ? "ok" : end.error(), c.result) << c.name << ", " << threads;
      EXPECT_EQ(told, c.told) << c.name << ", " << threads;
      std::vector<std::string> listed;
      if (end) {
        listing.for_each_in_order(
            [&](const NameWorker&, const auto& item, uint64_t) { listed.emplace_back(item.key); });
      }
      EXPECT_EQ(listed, c.listed) << c.name << ", " << threads;
    }
  }
}

}  // namespace
}  // namespace kelvo
