#include "sys/batch_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo {
namespace {

TEST(WorkerCount, BoundedByEightAndTheItems) {
  EXPECT_EQ(worker_count(1), 1u);
  EXPECT_GE(worker_count(1000), 1u);
  EXPECT_LE(worker_count(1000), 8u);
  EXPECT_LE(worker_count(3), 3u);
}

// Every index is handled exactly once, in contiguous chunks that start where the one before
// ends.
TEST(ForChunks, EveryIndexOnceInContiguousChunks) {
  struct Case {
    size_t n;
    size_t per_worker;
  };
  for (const Case c : {Case{0, 256}, Case{1, 256}, Case{255, 256}, Case{256, 256}, Case{1000, 256},
                       Case{5001, 512}, Case{7, 1}, Case{100, 1}}) {
    std::vector<std::atomic<int>> seen(c.n);
    std::mutex chunks_lock;
    std::vector<std::pair<size_t, size_t>> chunks;
    for_chunks(c.n, c.per_worker, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) ++seen[i];
      const std::lock_guard<std::mutex> hold(chunks_lock);
      chunks.emplace_back(begin, end);
    });
    for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(seen[i].load(), 1) << c.n << " at " << i;
    std::sort(chunks.begin(), chunks.end());
    size_t at = 0;
    for (const auto& [begin, end] : chunks) {
      EXPECT_EQ(begin, std::min(at, c.n)) << c.n;
      at = std::max(at, end);
    }
    EXPECT_EQ(at, c.n);
    // Short runs stay on this thread.
    if (c.n < c.per_worker) {
      EXPECT_EQ(chunks.size(), 1u) << c.n;
    }
  }
}

// What a chunk throws on any thread comes out of for_chunks on the calling one, once every
// chunk is done: that of the first chunk that threw.
TEST(ForChunks, WhatAChunkThrowsComesOutOnTheCallingThread) {
  struct Case {
    std::vector<size_t> bad_alloc_at, runtime_at;  // indexes whose handling throws
    bool want_bad_alloc;
  };
  const size_t n = 8000;
  for (const Case& c : {Case{{7999}, {}, true}, Case{{4000, 7999}, {}, true},
                        Case{{7999}, {5000}, false}, Case{{3}, {7999}, true}}) {
    std::vector<std::atomic<int>> seen(n);
    auto run = [&] {
      for_chunks(n, 1, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          ++seen[i];
          const auto& b = c.bad_alloc_at;
          const auto& r = c.runtime_at;
          if (std::find(b.begin(), b.end(), i) != b.end()) throw std::bad_alloc();
          if (std::find(r.begin(), r.end(), i) != r.end()) throw std::runtime_error("boom");
        }
      });
    };
    bool bad_alloc = false, other = false;
    try {
      run();
    } catch (const std::bad_alloc&) {
      bad_alloc = true;
    } catch (const std::runtime_error&) {
      other = true;
    }
    EXPECT_EQ(bad_alloc, c.want_bad_alloc);
    EXPECT_EQ(other, !c.want_bad_alloc);
    // Every chunk was handled up to where it threw, or to its end.
    const size_t chunk = (n + worker_count(n) - 1) / worker_count(n);
    std::vector<int> want(n, 0), got(n);
    for (size_t begin = 0; begin < n; begin += chunk) {
      for (size_t i = begin; i < std::min(n, begin + chunk); ++i) {
        want[i] = 1;
        if (std::count(c.bad_alloc_at.begin(), c.bad_alloc_at.end(), i) +
                std::count(c.runtime_at.begin(), c.runtime_at.end(), i) >
            0) {
          break;
        }
      }
    }
    for (size_t i = 0; i < n; ++i) got[i] = seen[i].load();
    EXPECT_EQ(got, want);
  }
}

// A batch of numbers; the outcome holds the numbers loaded before the first failing one.
struct Outcome {
  std::vector<int> loaded;
  int failed_on = -1;
  bool failed() const { return failed_on >= 0; }
};

// Holds the first batch back until every later batch has been loaded or one of them has
// failed, so that a later failure comes first in time whenever another thread can load. On
// one thread the first batch is loaded first, with nothing to wait for.
class FirstBatchGate {
 public:
  FirstBatchGate(int later_batches, bool hold) : left_(later_batches), hold_(hold) {}
  // A later batch is done, by failing or not.
  void done(bool failed) {
    std::lock_guard<std::mutex> lock(mu_);
    --left_;
    if (failed) later_failed_ = true;
    cv_.notify_all();
  }
  void wait_for_later() {
    if (!hold_) return;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return later_failed_ || left_ <= 0; });
    held_ = true;
  }
  // Whether the first batch waited until a later one had failed.
  bool held_past_a_later_failure() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_ && later_failed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
  bool later_failed_ = false;
  bool hold_;
  bool held_ = false;
};

// Fails on every number in `fails`, throws on every number in `throws` (std::bad_alloc for
// the negative ones, by their absolute value, another exception for the others); the first
// batch waits at the gate so that later batches finish first on other threads.
struct Worker {
  const std::vector<int>* fails;
  const std::vector<int>* throws;
  std::atomic<int>* loads;
  FirstBatchGate* gate;
  std::vector<int> seen;
  bool finished = false;

  void load(const std::vector<int>& batch, Outcome& out) {
    const bool first = !batch.empty() && batch.front() == 0;
    if (first) gate->wait_for_later();
    // A later batch tells the gate how it ended, by a failure, a throw or its end.
    struct Done {
      FirstBatchGate* gate;
      const Outcome* out;
      bool later;
      bool threw = true;
      ~Done() {
        if (later) gate->done(threw || out->failed());
      }
    } done{gate, &out, !first};
    load_numbers(batch, out);
    done.threw = false;
  }
  void load_numbers(const std::vector<int>& batch, Outcome& out) {
    for (int n : batch) {
      ++*loads;
      if (std::find(throws->begin(), throws->end(), n) != throws->end()) {
        throw std::runtime_error("boom");
      }
      if (n > 0 && std::find(throws->begin(), throws->end(), -n) != throws->end()) {
        throw std::bad_alloc();
      }
      if (std::find(fails->begin(), fails->end(), n) != fails->end()) {
        out.failed_on = n;
        return;
      }
      out.loaded.push_back(n);
      seen.push_back(n);
    }
  }
  void finish() { finished = true; }
};

using Loader = BatchLoader<std::vector<int>, Outcome, Worker>;

struct LoadRun {
  std::vector<int> loaded;  // in listing order, up to the first failure
  int failed_on = -1;
  LoadBreak broke = LoadBreak::None;
  size_t workers = 0;
  bool all_finished = true;
  size_t seen = 0;
  bool first_held_past_a_later_failure = false;
};

// Loads 0..n-1 in batches of 10 on `threads` threads.
LoadRun load_all(int n, unsigned threads, std::vector<int> fails = {},
                 std::vector<int> throws = {}) {
  std::atomic<int> loads{0};
  FirstBatchGate gate((n + 9) / 10 - 1, threads > 1);
  Loader loader(threads, [&] { return Worker{&fails, &throws, &loads, &gate, {}, false}; });
  for (int b = 0; b * 10 < n; ++b) {
    std::vector<int> batch;
    for (int i = b * 10; i < std::min(n, b * 10 + 10); ++i) batch.push_back(i);
    loader.push(std::move(batch));
  }
  const auto end = loader.finish();
  LoadRun r;
  for (size_t i = 0; i < loader.slots().size() && i <= end.first_failed; ++i) {
    const auto& slot = loader.slots()[i];
    r.loaded.insert(r.loaded.end(), slot.outcome.loaded.begin(), slot.outcome.loaded.end());
    if (i == end.first_failed) {
      r.failed_on = slot.outcome.failed_on;
      r.broke = slot.broke;
    }
  }
  loader.for_each_worker([&](Worker& w) {
    ++r.workers;
    r.all_finished = r.all_finished && w.finished;
    r.seen += w.seen.size();
  });
  r.first_held_past_a_later_failure = gate.held_past_a_later_failure();
  return r;
}

std::vector<int> upto(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST(BatchLoader, EveryBatchLoadedOnceOnAnyThreadCount) {
  for (unsigned threads : {1u, 2u, 8u}) {
    LoadRun r = load_all(1000, threads);
    EXPECT_EQ(r.loaded, upto(1000)) << threads;
    EXPECT_EQ(r.failed_on, -1);
    EXPECT_EQ(r.seen, 1000u);
    EXPECT_TRUE(r.all_finished);
    EXPECT_EQ(r.workers, std::min<size_t>(threads, 100));
  }
  // One batch is loaded on the calling thread alone; none at all is no failure.
  EXPECT_EQ(load_all(5, 8).workers, 1u);
  LoadRun none = load_all(0, 8);
  EXPECT_TRUE(none.loaded.empty());
  EXPECT_EQ(none.failed_on, -1);
}

// The first failure by place in the listing decides, also when a later batch, on another
// thread, fails first in time (batch 0 waits for it). A load that threw tells why: no memory, or
// something else.
TEST(BatchLoader, FirstFailureIsTheSequentialOne) {
  constexpr LoadBreak kNone = LoadBreak::None, kMemory = LoadBreak::OutOfMemory,
                      kOther = LoadBreak::Other;
  const struct {
    std::vector<int> fails, throws;
    int loaded;  // how many numbers come before the failure
    int failed_on;
    LoadBreak broke;
  } cases[] = {
      {{5, 950}, {}, 5, 5, kNone},      {{950, 305}, {}, 305, 305, kNone},
      {{}, {7, 900}, 7, -1, kOther},    {{8}, {3}, 3, -1, kOther},
      {{3}, {8}, 3, 3, kNone},          {{999}, {}, 999, 999, kNone},
      {{}, {-7, 900}, 7, -1, kMemory},  {{}, {7, -900}, 7, -1, kOther},
      {{}, {-907, 12}, 12, -1, kOther}, {{600}, {-12, 300}, 12, -1, kMemory},
      {{}, {-999}, 999, -1, kMemory},
  };
  for (const auto& c : cases) {
    for (unsigned threads : {1u, 8u}) {
      LoadRun r = load_all(1000, threads, c.fails, c.throws);
      EXPECT_EQ(r.loaded, upto(c.loaded)) << threads << " " << c.loaded;
      EXPECT_EQ(r.failed_on, c.failed_on) << threads;
      EXPECT_EQ(r.broke, c.broke) << threads << " " << c.loaded;
      // With several threads the later failure did come first whenever the case has one.
      const bool later_failure =
          std::any_of(c.fails.begin(), c.fails.end(), [](int n) { return n >= 10; }) ||
          std::any_of(c.throws.begin(), c.throws.end(), [](int n) { return n >= 10 || n <= -10; });
      if (threads > 1 && later_failure) {
        EXPECT_TRUE(r.first_held_past_a_later_failure) << c.loaded;
      }
    }
  }
}

// After a failure, batches further on are passed over rather than loaded.
TEST(BatchLoader, BatchesAfterAFailureAreNotLoaded) {
  LoadRun r = load_all(100000, 1, {15});
  EXPECT_EQ(r.failed_on, 15);
  EXPECT_EQ(r.seen, 15u);
}

// Opened when the listing ends, whichever way: until then a worker that took a batch stays
// inside its load.
struct ListingOpen {
  std::mutex mu;
  std::condition_variable cv;
  bool over = false;
  int loading = 0;  // workers inside a load
  void end() {
    std::lock_guard<std::mutex> lock(mu);
    over = true;
    cv.notify_all();
  }
  void wait_for_loading() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return loading > 0; });
  }
};

struct Counted {
  std::shared_ptr<int> alive;
  ListingOpen* open;
  void load(const std::vector<int>&, Outcome&) {
    std::unique_lock<std::mutex> lock(open->mu);
    ++open->loading;
    open->cv.notify_all();
    open->cv.wait(lock, [&] { return open->over; });
  }
};

// A listing that ends in an exception leaves no thread running: by the time the loader is
// gone, every worker, and what it holds, is gone too.
TEST(BatchLoader, AnExceptionWhileWorkersRunStopsAndJoinsThem) {
  auto alive = std::make_shared<int>(0);
  ListingOpen open;
  try {
    BatchLoader<std::vector<int>, Outcome, Counted> loader(8, [&] {
      return Counted{alive, &open};
    });
    // Ends the listing before the loader goes, as the exception unwinds.
    struct EndListing {
      ListingOpen& open;
      ~EndListing() { open.end(); }
    } end_listing{open};
    for (int b = 0; b < 200; ++b) loader.push(std::vector<int>{b});
    // The exception comes while a worker is inside a load.
    open.wait_for_loading();
    EXPECT_GT(alive.use_count(), 2);
    throw std::runtime_error("listing failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(alive.use_count(), 1);
}

struct FailingFinish {
  void load(const std::vector<int>&, Outcome&) {}
  void finish() { throw std::bad_alloc(); }
};

TEST(BatchLoader, AFinishThatThrowsIsReported) {
  BatchLoader<std::vector<int>, Outcome, FailingFinish> loader(4, [] { return FailingFinish{}; });
  for (int b = 0; b < 10; ++b) loader.push(std::vector<int>{b});
  const auto end = loader.finish();
  EXPECT_EQ(end.unfinished, LoadBreak::OutOfMemory);
  EXPECT_EQ(end.first_failed, 10u);
}

}  // namespace
}  // namespace kelvo
