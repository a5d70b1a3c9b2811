// Work listed in batches and handed to worker threads while the listing goes on: each batch
// is taken once, in the order it was pushed, and keeps its place while it is worked on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace kelvo {

template <typename Batch>
class BatchQueue {
 public:
  void push(Batch batch) {
    std::lock_guard lock(mutex_);
    batches_.push_back(std::move(batch));
    ready_.notify_one();
  }
  // No batch comes any more: takers waiting for one are woken and get none.
  void finish() {
    std::lock_guard lock(mutex_);
    done_ = true;
    ready_.notify_all();
  }
  // The next batch and its number, or null once the listing is done and every batch taken.
  // The taker has the batch to itself; it stays in place until the queue goes.
  Batch* take(size_t& number) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return next_ < batches_.size() || done_; });
    if (next_ == batches_.size()) return nullptr;
    number = next_++;
    return &batches_[number];
  }
  // Every batch pushed, in order; only once no taker is left.
  std::deque<Batch>& batches() { return batches_; }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Batch> batches_;  // a deque keeps taken batches in place
  size_t next_ = 0;
  bool done_ = false;
};

}  // namespace kelvo
