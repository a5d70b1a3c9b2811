#include "sys/ordered_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace kelvo {
namespace {

// Blocks that take uneven times to make, so that later ones are often done first.
void slow_block(size_t block, std::string& out) {
  if (block % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(300));
  if (block % 5 == 1) std::this_thread::yield();
  out += "block " + std::to_string(block) + "\n";
}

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
    make_in_order(
        c.blocks, c.threads, c.ahead,
        [&](size_t block, std::string& out) {
          EXPECT_TRUE(out.empty()) << block;
          ++made;
          slow_block(block, out);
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
  }
}

TEST(OrderedOutput, AFailureComesAfterTheBlocksBeforeIt) {
  for (unsigned threads : {1u, 3u, 8u}) {
    std::string got;
    EXPECT_THROW(make_in_order(
                     200, threads, 8,
                     [&](size_t block, std::string& out) {
                       if (block == 120) throw std::runtime_error("no memory");
                       slow_block(block, out);
                     },
                     [&](const std::string& text) { got += text; }),
                 std::runtime_error);
    EXPECT_EQ(got, expected(120)) << threads;
  }
  // A writer that throws stops the makers too.
  std::string got;
  EXPECT_THROW(make_in_order(200, 8, 8, slow_block,
                             [&](const std::string& text) {
                               if (text == "block 50\n") throw std::runtime_error("gone");
                               got += text;
                             }),
               std::runtime_error);
  EXPECT_EQ(got, expected(50));
}

}  // namespace
}  // namespace kelvo
