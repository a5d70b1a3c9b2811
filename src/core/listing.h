// The one listing engine: takes the entries of a record directory (or those a walk finds),
// loads them in batches on the loading threads, orders what each thread kept by the kind's
// order (ties keep the listing's order), decides by one rule how the listing ended, and gives
// the records back merged in that order, numbered from 1. A record kind gives only its worker
// (its parse, its filter and what it keeps to show), its batch outcome and its order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/numbering_key.h"
#include "sys/batch_loader.h"
#include "sys/dir_list.h"

namespace kelvo {

// The names of one batch, packed one after another, each followed by a NUL so that it can
// serve as a relative path: a long listing holds no string per name while it waits.
class NameBatch {
 public:
  size_t size() const { return starts_.size(); }
  std::string_view name(size_t i) const {
    const size_t end = i + 1 < starts_.size() ? starts_[i + 1] : blob_.size();
    return std::string_view(blob_).substr(starts_[i], end - starts_[i] - 1);
  }
  const char* c_name(size_t i) const { return blob_.data() + starts_[i]; }
  void add(std::string_view name) {
    starts_.push_back(static_cast<uint32_t>(blob_.size()));
    blob_ += name;
    blob_ += '\0';
  }
  // Nothing reads the names once the batch is loaded: a long list does not hold them.
  void release() {
    std::string().swap(blob_);
    std::vector<uint32_t>().swap(starts_);
  }

  uint32_t first = 0;  // the place of its first name in the listing

 private:
  std::string blob_;
  std::vector<uint32_t> starts_;
};

// One listed entry as a worker gets it: its name (as the listing gave it, or as the kind
// took it) and the same bytes NUL-terminated.
struct ListedName {
  std::string_view name;
  const char* c_name;
};

// The orders a kind lists its records in, each a three-way comparison of two keys (below 0:
// the first comes first). Numbered: by (created, id), the order numbers follow
// (NumberingKey). By a text, ascending or descending by bytes.
struct NumberedOrder {
  using Key = NumberingKey;
  static int compare(const Key& a, const Key& b) { return NumberingKey::compare(a, b); }
};
struct TextOrder {
  using Key = std::string_view;
  static int compare(Key a, Key b) { return a.compare(b); }
};
struct TextOrderDescending {
  using Key = std::string_view;
  static int compare(Key a, Key b) { return b.compare(a); }
};

// A record placed in the order: its key, its place in the listing (which settles equal
// keys), and the index its worker gave it.
template <typename Key>
struct Placed {
  Key key;
  uint32_t place;
  uint32_t index;
};

// What a worker hands its records to, in listing order.
template <typename Order>
class Placer {
 public:
  using Key = typename Order::Key;
  Placer(std::vector<Placed<Key>>& run, uint32_t place) : run_(&run), place_(place) {}
  // Places one record of the entry being loaded; `index` is the worker's own for it.
  void add(const Key& key, uint32_t index = 0) { run_->push_back({key, place_, index}); }

 private:
  std::vector<Placed<Key>>* run_;
  uint32_t place_;
};

// A batch outcome for kinds whose first record that fails to load ends the listing: that
// record's error, which a kind's outcome may carry beside what it tells of the records before.
template <typename Error>
struct FirstError {
  std::optional<Error> error;
  bool failed() const { return error.has_value(); }
};

// A batch outcome for kinds that leave out what does not load and never fail.
struct NeverFails {
  bool failed() const { return false; }
};

// For listings whose outcomes tell nothing to print.
struct NoOutcomes {
  template <typename Outcome>
  void operator()(const Outcome&) const {}
};

// Texts laid one after another in blocks of 64 KiB: no allocation per record, none of the
// growing copies one string for all would make, and a text stays where it was put, so that
// views of it may serve as keys. Two texts added one after the other need not lie side by
// side: a span covers one text.
class TextArena {
 public:
  struct Span {
    uint32_t block = 0;
    uint32_t at = 0;
    uint32_t len = 0;
  };
  static constexpr size_t kBlock = 64 << 10;
  Span add(std::string_view text) {
    if (blocks_.empty() || blocks_.back().size() + text.size() > blocks_.back().capacity()) {
      blocks_.emplace_back().reserve(std::max(kBlock, text.size()));
    }
    std::string& b = blocks_.back();
    const Span s{static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(b.size()),
                 static_cast<uint32_t>(text.size())};
    b += text;
    return s;
  }
  std::string_view view(Span s) const {
    return std::string_view(blocks_[s.block]).substr(s.at, s.len);
  }

 private:
  std::vector<std::string> blocks_;  // each one's bytes stay put when the vector grows
};

// Pulls the elements of k sorted runs in their merged order: the smallest head each time, the
// earlier run's on equal heads. `less(a, b)` compares two elements. A copy goes on from where
// the merge stood when it was made.
template <typename T, typename Less>
class RunMerge {
 public:
  RunMerge(std::vector<std::span<const T>> runs, Less less)
      : runs_(std::move(runs)), heads_(runs_.size(), 0), less_(std::move(less)) {}
  // The next element, without taking it: its run and place there; false at the end.
  bool peek(size_t& run, size_t& at) {
    const size_t k = runs_.size();
    size_t best = k;
    const T* best_head = nullptr;
    for (size_t c = 0; c < k; ++c) {
      if (heads_[c] == runs_[c].size()) continue;
      const T* head = &runs_[c][heads_[c]];
      if (best == k || less_(*head, *best_head)) {
        best = c;
        best_head = head;
      }
    }
    if (best == k) return false;
    best_ = best;
    run = best;
    at = heads_[best];
    return true;
  }
  // Takes what peek gave; it is the number()-th element taken, from 1.
  void take() {
    ++heads_[best_];
    ++taken_;
  }
  uint64_t number() const { return taken_; }

 private:
  std::vector<std::span<const T>> runs_;
  std::vector<size_t> heads_;
  size_t best_ = 0;
  uint64_t taken_ = 0;
  Less less_;
};

// A kind's worker, one per loading thread, gives:
//   using Order = ...;     one of the orders above
//   using Outcome = ...;   what one batch yields besides its records, `bool failed() const`:
//                          NeverFails, or a FirstError (or a type built on one)
//   void load(const ListedName&, Placer<Order>&, Outcome&);   one entry; a failure recorded
//                          in the outcome ends the batch
// and may give `void finish(std::span<const Placed<Key>> run)`, run on its thread once its
// records are in order. Whatever a worker reads besides the names must outlive the listing.
//
// How a listing ends is decided here alone, by one rule for every kind:
//  - a load that ran out of memory (or broke otherwise) fails the listing with that cause,
//    and nothing the loads yielded is told;
//  - otherwise the first record, by its place in the listing, whose load failed fails it with
//    that record's error, after the outcomes up to it are told, as loading one record after
//    another would have told them;
//  - a directory that cannot be read to its end ends the listing where the read stopped: the
//    records of the entries read before stand, as if the directory ended there.
// What a kind asks beyond that is its own data: its outcome (whether a record that does not
// load ends the listing or is left out, and what it tells) and its order.
template <typename Worker>
class Listing {
  struct Loading;

 public:
  using Order = typename Worker::Order;
  using Key = typename Order::Key;
  using Outcome = typename Worker::Outcome;
  using Item = Placed<Key>;

  // Up to `threads` loading threads (0: worker_count), batches of `batch_size` names,
  // `make_worker()` making each thread's worker.
  template <typename MakeWorker>
  Listing(unsigned threads, size_t batch_size, MakeWorker&& make_worker)
      : batch_size_(std::max<size_t>(1, batch_size)),
        loader_(threads != 0 ? threads : worker_count(SIZE_MAX),
                [make = std::forward<MakeWorker>(make_worker)] {
                  return Loading{make(), {}};
                }) {}

  // Hands one entry over; the loading threads start on a batch once it is full.
  void add(std::string_view name) {
    batch_.add(name);
    ++added_;
    if (batch_.size() == batch_size_) push();
  }

  // Adds the entries of an open directory (a DirReader) that `take(entry)` keeps, in the
  // directory's order (by name bytes with `by_name`); `take` may rename the entry it keeps. An
  // entry that cannot be read ends the directory there, as its end would.
  template <typename Reader, typename Take>
  void add_entries(Reader& dir, Take&& take, bool by_name = false) {
    DirEntry entry;
    std::vector<std::string> names;
    for (;;) {
      auto more = dir.next(entry);
      if (!more || !*more) break;
      if (!take(entry)) continue;
      if (by_name) {
        names.push_back(std::move(entry.name));
      } else {
        add(entry.name);
      }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) add(n);
  }

  // Ends the listing, loads what is left on this thread too, waits for every load and gives
  // the listing's result by the rule above: `broke(why)` makes the error of a load that broke,
  // `tell(outcome)` is called for the outcomes to be told, in listing order. Then the records
  // may be read.
  template <typename Broke, typename Tell = NoOutcomes>
  Result<void, std::invoke_result_t<Broke&, LoadBreak>> finish(Broke&& broke, Tell&& tell = {}) {
    using Error = std::invoke_result_t<Broke&, LoadBreak>;
    if (batch_.size() > 0) push();
    const auto end = loader_.finish();
    loader_.for_each_worker([&](Loading& l) { loadings_.push_back(&l); });
    auto& slots = loader_.slots();
    const bool failed = end.first_failed < slots.size();
    const LoadBreak why = failed ? slots[end.first_failed].broke : end.unfinished;
    if (why != LoadBreak::None) return Err<Error>{broke(why)};
    for (size_t b = 0; b < slots.size() && b <= end.first_failed; ++b) {
      tell(std::as_const(slots[b].outcome));
    }
    if constexpr (requires { slots[0].outcome.error; }) {
      if (failed) return Err<Error>{Error(std::move(*slots[end.first_failed].outcome.error))};
    }
    return {};
  }

  // The workers, each with its records in order: f(worker, run).
  template <typename F>
  void for_each_worker(F&& f) const {
    for (const Loading* l : loadings_) f(l->worker, std::span<const Item>(l->run));
  }

  // The records of all workers merged in order; number() is the rank of the last taken.
  class Cursor {
   public:
    // The next record and its worker, without taking it; false at the end.
    bool peek(const Worker*& worker, const Item*& item) {
      size_t run, at;
      if (!merge_.peek(run, at)) return false;
      worker = &(*loadings_)[run]->worker;
      item = &(*loadings_)[run]->run[at];
      return true;
    }
    // The same as the worker's place in for_each_worker and the record's in its run.
    bool peek_at(size_t& run, size_t& at) { return merge_.peek(run, at); }
    void take() { merge_.take(); }
    uint64_t number() const { return merge_.number(); }

   private:
    friend class Listing;
    using Less = bool (*)(const Item&, const Item&);
    explicit Cursor(const std::vector<Loading*>& loadings)
        : loadings_(&loadings), merge_(runs(loadings), &in_order) {}
    static std::vector<std::span<const Item>> runs(const std::vector<Loading*>& loadings) {
      std::vector<std::span<const Item>> r;
      for (const Loading* l : loadings) r.emplace_back(l->run);
      return r;
    }
    const std::vector<Loading*>* loadings_;
    RunMerge<Item, Less> merge_;
  };
  Cursor cursor() const { return Cursor(loadings_); }

  // f(worker, item, number) for every record in order.
  template <typename F>
  void for_each_in_order(F&& f) const {
    Cursor c = cursor();
    for (size_t run, at; c.peek_at(run, at);) {
      c.take();
      f(std::as_const(loadings_[run]->worker), loadings_[run]->run[at], c.number());
    }
  }
  // The same with the workers' records to be taken away.
  template <typename F>
  void for_each_in_order(F&& f) {
    Cursor c = cursor();
    for (size_t run, at; c.peek_at(run, at);) {
      c.take();
      f(loadings_[run]->worker, std::as_const(loadings_[run]->run[at]), c.number());
    }
  }

  size_t added() const { return added_; }

  // The order of two records: by key, then by place in the listing.
  static bool in_order(const Item& a, const Item& b) {
    const int c = Order::compare(a.key, b.key);
    return c != 0 ? c < 0 : a.place < b.place;
  }

 private:
  // One loading thread's worker and the records it placed.
  struct Loading {
    Worker worker;
    std::vector<Item> run;

    void load(NameBatch& batch, Outcome& out) {
      for (size_t i = 0; i < batch.size(); ++i) {
        Placer<Order> placer(run, batch.first + static_cast<uint32_t>(i));
        worker.load(ListedName{batch.name(i), batch.c_name(i)}, placer, out);
        if (out.failed()) break;
      }
      batch.release();
    }
    void finish() {
      std::sort(run.begin(), run.end(), in_order);
      if constexpr (requires { worker.finish(std::span<const Item>(run)); }) {
        worker.finish(std::span<const Item>(run));
      }
    }
  };

  void push() {
    batch_.first = static_cast<uint32_t>(added_ - batch_.size());
    loader_.push(std::move(batch_));
    batch_ = NameBatch();
  }

  const size_t batch_size_;
  size_t added_ = 0;
  NameBatch batch_;
  std::vector<Loading*> loadings_;
  BatchLoader<NameBatch, Outcome, Loading> loader_;  // last: its threads end first
};

}  // namespace kelvo
