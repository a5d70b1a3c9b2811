// Blocks of one output made on several threads and written in order by the calling one,
// with a bounded number of them made ahead.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvo {

// Makes blocks 0 to `blocks` - 1 of a text on up to `threads` threads (the calling one
// among them), `make(block, out)` appending one block to an empty `out`, and hands them to
// `write(text)` on the calling thread in order as they are done. At most `ahead` blocks are
// made ahead of the one being written, so the memory stays bounded however long the text.
// What `make` throws is thrown here once the blocks before it are written; what `write`
// throws, at once. Either way the other threads stop and are joined first.
template <typename Make, typename Write>
void make_in_order(size_t blocks, unsigned threads, size_t ahead, Make make, Write write) {
  ahead = std::max<size_t>(1, ahead);
  struct Block {
    std::string text;
    std::exception_ptr failure;
    bool done = false;
  };
  std::vector<Block> ring(ahead);
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;     // the next block to make
  size_t written = 0;  // blocks written so far
  bool stop = false;
  // Makes the next block when one may be made, with the lock held on entry and on return.
  auto make_one = [&](std::unique_lock<std::mutex>& lock) {
    if (stop || next >= blocks || next >= written + ahead) return false;
    const size_t block = next++;
    Block& slot = ring[block % ahead];
    std::string text = std::move(slot.text);
    lock.unlock();
    std::exception_ptr failure;
    try {
      text.clear();
      make(block, text);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    slot.text = std::move(text);
    slot.failure = failure;
    slot.done = true;
    cv.notify_all();
    return true;
  };
  auto work = [&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || next >= blocks || next < written + ahead; });
      if (stop || next >= blocks) return;
      make_one(lock);
    }
  };
  std::vector<std::jthread> pool;
  auto halt = [&] {
    {
      std::lock_guard guard(mu);
      stop = true;
    }
    cv.notify_all();
    pool.clear();  // joins
  };
  // However this thread leaves, the makers stop and are joined first.
  struct Halt {
    decltype(halt)& fn;
    ~Halt() { fn(); }
  } halt_at_exit{halt};
  try {
    // This thread makes blocks too while the one it is to write next is not done.
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads make the blocks all the same; with none, this thread makes them.
  }
  for (size_t p = 0; p < blocks; ++p) {
    Block& slot = ring[p % ahead];
    std::string text;
    {
      std::unique_lock lock(mu);
      while (!slot.done) {
        if (make_one(lock)) continue;
        cv.wait(lock, [&] { return slot.done || (next < blocks && next < written + ahead); });
      }
      if (slot.failure) {
        std::exception_ptr failure = slot.failure;
        lock.unlock();
        std::rethrow_exception(failure);
      }
      text = std::move(slot.text);
      slot.done = false;
    }
    write(text);
    {
      std::lock_guard guard(mu);
      slot.text = std::move(text);  // its memory serves the next block made in this slot
      ++written;
    }
    cv.notify_all();
  }
}

}  // namespace kelvo
