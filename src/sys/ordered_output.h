// Blocks of one output made on several threads and written in order by the calling one,
// with a bounded number of them made ahead.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "sys/thread_group.h"

namespace kelvo {

namespace ordered_output {

// The blocks made ahead of the writing, in a ring of `ahead` slots (block b in slot b % ahead),
// and the threads that make them. However the writing thread leaves, the makers stop and are
// joined before the ring goes.
template <typename Make>
class BlockRing {
 public:
  BlockRing(size_t blocks, size_t ahead, Make& make)
      : blocks_(blocks), ahead_(ahead), make_(make), ring_(ahead) {}
  BlockRing(const BlockRing&) = delete;
  BlockRing& operator=(const BlockRing&) = delete;
  ~BlockRing() { halt(); }

  // Up to `threads` - 1 makers beside the calling thread, which makes blocks too while the one
  // it is to write next is not done.
  void start_makers(unsigned threads) {
    // Fewer threads make the blocks all the same; with none, the calling thread makes them.
    for (unsigned t = 1; t < threads; ++t) {
      if (!pool_.start([this] { work(); })) break;
    }
  }

  // Block `p`'s text, once made; what its making threw is thrown here.
  std::string take(size_t p) {
    Block& slot = ring_[p % ahead_];
    std::unique_lock lock(mu_);
    while (!slot.done) {
      if (make_one(lock)) continue;
      cv_.wait(lock, [&] { return slot.done || (next_ < blocks_ && next_ < written_ + ahead_); });
    }
    if (slot.failure) {
      std::exception_ptr failure = slot.failure;
      lock.unlock();
      std::rethrow_exception(failure);
    }
    std::string text = std::move(slot.text);
    slot.done = false;
    return text;
  }

  // Block `p` is written: its slot may take a block further on, and its text's memory serves
  // the next block made there.
  void written(size_t p, std::string text) {
    {
      std::lock_guard guard(mu_);
      ring_[p % ahead_].text = std::move(text);
      ++written_;
    }
    cv_.notify_all();
  }

 private:
  struct Block {
    std::string text;
    std::exception_ptr failure;
    bool done = false;
  };

  // Makes the next block when one may be made, with the lock held on entry and on return.
  bool make_one(std::unique_lock<std::mutex>& lock) {
    if (stop_ || next_ >= blocks_ || next_ >= written_ + ahead_) return false;
    const size_t block = next_++;
    Block& slot = ring_[block % ahead_];
    std::string text = std::move(slot.text);
    lock.unlock();
    std::exception_ptr failure;
    try {
      text.clear();
      make_(block, text);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    slot.text = std::move(text);
    slot.failure = failure;
    slot.done = true;
    cv_.notify_all();
    return true;
  }

  // A maker thread's loop.
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || next_ >= blocks_ || next_ < written_ + ahead_; });
      if (stop_ || next_ >= blocks_) return;
      make_one(lock);
    }
  }

  void halt() {
    {
      std::lock_guard guard(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    pool_.join();
  }

  const size_t blocks_;
  const size_t ahead_;
  Make& make_;
  std::vector<Block> ring_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;     // the next block to make
  size_t written_ = 0;  // blocks written so far
  bool stop_ = false;
  ThreadGroup pool_;
};

}  // namespace ordered_output

// Makes blocks 0 to `blocks` - 1 of a text on up to `threads` threads (the calling one
// among them), `make(block, out)` appending one block to an empty `out`, and hands them to
// `write(text)` on the calling thread in order as they are done. At most `ahead` blocks are
// made ahead of the one being written, so the memory stays bounded however long the text.
// What `make` throws is thrown here once the blocks before it are written; what `write`
// throws, at once. Either way the other threads stop and are joined first.
template <typename Make, typename Write>
void make_in_order(size_t blocks, unsigned threads, size_t ahead, Make make, Write write) {
  ordered_output::BlockRing<Make> ring(blocks, std::max<size_t>(1, ahead), make);
  ring.start_makers(threads);
  for (size_t p = 0; p < blocks; ++p) {
    std::string text = ring.take(p);
    write(text);
    ring.written(p, std::move(text));
  }
}

}  // namespace kelvo
