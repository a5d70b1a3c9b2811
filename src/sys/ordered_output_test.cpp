#include "sys/ordered_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// Holds blocks back until the block after them is made, so that later blocks are done first
// wherever another thread can make them: block 0 always (its successor can be made while it
// waits whenever two threads may make blocks and two may be ahead), and every seventh block
// from block 3 when a helper thread makes it, since the writing thread then makes the next
// block itself if no one else does. A block made by the writing thread, or on one thread, or
// with nothing allowed ahead, waits for nothing.
class BlockGate {
 public:
  BlockGate(size_t blocks, unsigned threads, size_t ahead)
      : done_(blocks, false),
        on_(threads >= 2 && ahead >= 2),
        writer_(std::this_thread::get_id()) {}

  // Makes `block` with `make`, holding it back as said above; a throw counts as made.
  template <typename Make>
  void make(size_t block, Make&& make) {
    struct Made {
      BlockGate& gate;
      size_t block;
      ~Made() { gate.mark(block); }
    } made{*this, block};
    if (held(block)) wait_for(block + 1);
    make();
  }
  // Nothing waits any more: the blocks waited for may never be made.
  void release_all() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Whether block 1 was done before block 0, as the gate makes it whenever it is on (other
  // later blocks may be done before either).
  bool later_done_first() {
    std::lock_guard<std::mutex> lock(mu_);
    return one_before_zero_;
  }

 private:
  bool held(size_t block) const {
    if (!on_ || block + 1 >= done_.size()) return false;
    return block == 0 || (block % 7 == 3 && std::this_thread::get_id() != writer_);
  }
  void wait_for(size_t block) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return released_ || done_[block]; });
  }
  void mark(size_t block) {
    std::lock_guard<std::mutex> lock(mu_);
    if (block == 0) one_before_zero_ = done_.size() > 1 && done_[1];
    done_[block] = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> done_;
  bool one_before_zero_ = false;
  bool released_ = false;
  const bool on_;
  const std::thread::id writer_;
};

void add_block(size_t block, std::string& out) { out += "block " + std::to_string(block) + "\n"; }

std::string expected(size_t blocks) {
  std::string want;
  for (size_t p = 0; p < blocks; ++p) want += "block " + std::to_string(p) + "\n";
  return want;
}

TEST(OrderedOutput, WritesEveryBlockOnceInOrderWithFewMadeAhead) {
  struct Case {
    size_t blocks;
    unsigned threads;
    size_t ahead;
  };
  const Case cases[] = {{0, 4, 4},   {1, 4, 4},   {300, 1, 4},  {300, 2, 1}, {300, 8, 1},
                        {300, 8, 2}, {300, 8, 3}, {300, 8, 32}, {50, 16, 0}, {1000, 8, 16}};
  for (const auto& c : cases) {
    std::atomic<size_t> made{0};
    size_t written = 0, most_ahead = 0;
    std::string got;
    BlockGate gate(c.blocks, c.threads, c.ahead);
    make_in_order(
        c.blocks, c.threads, c.ahead,
        [&](size_t block, std::string& out) {
          EXPECT_TRUE(out.empty()) << block;
          ++made;
          gate.make(block, [&] { add_block(block, out); });
        },
        [&](const std::string& text) {
          ++written;
          most_ahead = std::max(most_ahead, made.load() - written);
          got += text;
        });
    EXPECT_EQ(got, expected(c.blocks)) << c.blocks << " " << c.threads << " " << c.ahead;
    EXPECT_EQ(made.load(), c.blocks);
    // Besides the one being written, at most `ahead` - 1 others are made or being made.
    EXPECT_LE(most_ahead, std::max<size_t>(1, c.ahead) - 1) << c.threads << " " << c.ahead;
    // Where another thread could make a later block first, one was.
    if (c.threads >= 2 && c.ahead >= 2 && c.blocks >= 2) {
      EXPECT_TRUE(gate.later_done_first()) << c.blocks << " " << c.threads << " " << c.ahead;
    }
  }
}

TEST(OrderedOutput, AFailureComesAfterTheBlocksBeforeIt) {
  for (unsigned threads : {1u, 3u, 8u}) {
    std::string got;
    BlockGate gate(200, threads, 8);
    EXPECT_THROW(make_in_order(
                     200, threads, 8,
                     [&](size_t block, std::string& out) {
                       gate.make(block, [&] {
                         if (block == 120) {
                           gate.release_all();
                           throw std::runtime_error("no memory");
                         }
                         add_block(block, out);
                       });
                     },
                     [&](const std::string& text) { got += text; }),
                 std::runtime_error);
    EXPECT_EQ(got, expected(120)) << threads;
  }
  // A writer that throws stops the makers too.
  std::string got;
  BlockGate gate(200, 8, 8);
  EXPECT_THROW(
      make_in_order(
          200, 8, 8,
          [&](size_t block, std::string& out) { gate.make(block, [&] { add_block(block, out); }); },
          [&](const std::string& text) {
            if (text == "block 50\n") {
              gate.release_all();
              throw std::runtime_error("gone");
            }
            got += text;
          }),
      std::runtime_error);
  EXPECT_EQ(got, expected(50));
}

}  // namespace
}  // namespace kelvo
