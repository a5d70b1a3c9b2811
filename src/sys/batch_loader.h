// The one parallel loader of listings: the listing thread hands its entries in batches to up
// to eight worker threads as it goes, and what comes out is what loading them one after the
// other in listing order gives: each batch's outcome in its slot, and the first failure by
// place in the listing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <vector>

#include "sys/batch_queue.h"
#include "sys/load_break.h"
#include "sys/result.h"
#include "sys/thread_group.h"

namespace kelvo {

// The worker count for `n` items: the available parallelism capped at 8 (4 when it cannot
// be learned), and never more than the items.
unsigned worker_count(size_t n);

// Gives the calling thread a descriptor table of its own, a copy of the one it shared (every
// open and close takes the table's lock; with a table of its own a thread stops queueing on
// it). False when it cannot be had: the shared table serves as well.
bool own_descriptor_table();

// Runs fn(begin, end) over [0, n) in contiguous chunks, on this thread and, for long runs,
// on more threads: a second one from `per_worker` items on, a third from twice as many, and
// so on up to worker_count. A thread that cannot be started leaves its chunk to this one.
// Each index is handled once, and every chunk is done when this returns, so `fn` may write
// its own slots of the caller's vectors. What `fn` throws on any thread is thrown here, that
// of the first chunk that threw, once every chunk is done.
template <typename Fn>
void for_chunks(size_t n, size_t per_worker, Fn&& fn) {
  const size_t workers = std::min<size_t>(worker_count(n), n / per_worker + 1);
  const size_t chunk = n == 0 ? 0 : (n + workers - 1) / workers;
  std::vector<std::exception_ptr> thrown(workers);
  auto run = [&fn, &thrown, chunk, n](size_t w) {
    try {
      const size_t begin = std::min(n, w * chunk);
      fn(begin, std::min(n, begin + chunk));
    } catch (...) {
      thrown[w] = std::current_exception();
    }
  };
  {
    ThreadGroup pool;
    for (size_t w = 1; w < workers; ++w) {
      if (!pool.start([&run, w] { run(w); })) run(w);
    }
    run(0);
  }
  for (const std::exception_ptr& e : thrown) {
    if (e) std::rethrow_exception(e);
  }
}

// `Worker` loads one batch at a time: `void load(Input&, Outcome&)`, recording in the
// outcome whatever the batch yields, up to and including its first failure, after which it
// loads no more of it; `bool Outcome::failed() const` tells such a batch. The input is the
// worker's while it loads, and no one reads it afterwards, so it may be given back then. A
// worker may also have `void finish()`, run on its own thread once no batch is left (to sort
// what it holds, say). Workers and slots never move while the loader lives.
//
// A worker thread has a descriptor table of its own, copied when it starts: a descriptor it
// needs must be open before the loader's first batch, and one it opens is its own.
//
// Whatever the listing thread does meanwhile (a failure, an exception), the loader's end
// stops the workers and waits for them: no thread outlives the loader, nor what it reads. So
// what workers read besides their batches must be declared before the loader.
template <typename Input, typename Outcome, typename Worker>
class BatchLoader {
 public:
  struct Slot {
    Input input;
    Outcome outcome{};
    // Why the load threw, if it did: the outcome holds what came before.
    LoadBreak broke = LoadBreak::None;
    bool failed() const { return broke != LoadBreak::None || outcome.failed(); }
  };
  struct End {
    // The place of the first failed slot, or the slot count when none failed. Slots after
    // it may not have been loaded at all.
    size_t first_failed;
    // Why some worker's finish threw, if one did; what it holds is not to be used then.
    LoadBreak unfinished;
  };

  // Up to `max_threads` threads load, the calling thread among them once the listing ends;
  // `make_worker()` makes each one's worker.
  template <typename MakeWorker>
  BatchLoader(unsigned max_threads, MakeWorker&& make_worker)
      : max_threads_(std::max(1u, max_threads)),
        make_worker_(std::forward<MakeWorker>(make_worker)) {}
  BatchLoader(const BatchLoader&) = delete;
  BatchLoader& operator=(const BatchLoader&) = delete;
  ~BatchLoader() { stop(); }

  // Hands a batch over. From the second batch on, each one starts another worker thread until
  // there are as many as allowed; a thread that cannot be had leaves its share to the others
  // and to the calling thread.
  void push(Input input) {
    queue_.push(Slot{std::move(input)});
    ++pushed_;
    if (pushed_ < 2 || !can_spawn_ || threads_.size() + 1 >= max_threads_) return;
    Holder& holder = holders_.emplace_back(make_worker_());
    const bool started = threads_.start([this, &holder] {
      ignore_failure(own_descriptor_table(), "without one the shared table serves as well");
      run(holder);
    });
    if (!started) {
      can_spawn_ = false;
      holders_.pop_back();
    }
  }

  // Ends the listing, loads what is left on the calling thread too, and waits for every
  // worker. Then the slots and workers may be read.
  End finish() {
    queue_.finish();
    run(holders_.emplace_back(make_worker_()));
    threads_.join();
    LoadBreak unfinished = LoadBreak::None;
    for (const Holder& h : holders_) {
      if (unfinished == LoadBreak::None) unfinished = h.unfinished;
    }
    const size_t stop = stop_at_.load();
    return End{stop == SIZE_MAX ? queue_.batches().size() : stop, unfinished};
  }

  std::deque<Slot>& slots() { return queue_.batches(); }
  template <typename F>
  void for_each_worker(F&& f) {
    for (Holder& h : holders_) f(h.worker);
  }

 private:
  struct Holder {
    explicit Holder(Worker w) : worker(std::move(w)) {}
    Worker worker;
    LoadBreak unfinished = LoadBreak::None;
  };

  void run(Holder& holder) {
    size_t number = 0;
    while (Slot* slot = queue_.take(number)) {
      // A batch after a failure cannot change the outcome: it is passed over.
      if (number > stop_at_.load(std::memory_order_relaxed)) continue;
      try {
        holder.worker.load(slot->input, slot->outcome);
      } catch (...) {
        slot->broke = current_load_break();
      }
      if (slot->failed()) {
        size_t seen = stop_at_.load();
        while (number < seen && !stop_at_.compare_exchange_weak(seen, number)) {
        }
      }
    }
    if constexpr (requires { holder.worker.finish(); }) {
      try {
        holder.worker.finish();
      } catch (...) {
        holder.unfinished = current_load_break();
      }
    }
  }

  // Every way out: no batch comes any more and none still waiting is loaded; the threads are
  // joined before anything they read goes.
  void stop() {
    stop_at_.store(0);
    queue_.finish();
    threads_.join();
  }

  const unsigned max_threads_;
  std::function<Worker()> make_worker_;
  BatchQueue<Slot> queue_;
  std::atomic<size_t> stop_at_{SIZE_MAX};
  size_t pushed_ = 0;
  bool can_spawn_ = true;
  std::deque<Holder> holders_;
  ThreadGroup threads_;  // last: joined before the rest goes
};

}  // namespace kelvo
