#include "sys/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// Every function started runs on a thread other than the caller's, and each way of waiting
// (join, then the group going) waits for all that were started before it.
TEST(ThreadGroup, RunsEachFunctionOnItsOwnThreadAndWaitsForAll) {
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::atomic<int> on_caller{0};
  auto work = [&] {
    if (std::this_thread::get_id() == caller) ++on_caller;
    std::this_thread::yield();
    ++ran;
  };
  {
    ThreadGroup group;
    EXPECT_EQ(group.size(), 0u);
    group.join();  // nothing started: nothing to wait for
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(group.start(work));
    EXPECT_EQ(group.size(), 4u);
    group.join();
    EXPECT_EQ(ran.load(), 4);
    EXPECT_EQ(group.size(), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(group.start(work));
  }
  EXPECT_EQ(ran.load(), 7);
  EXPECT_EQ(on_caller.load(), 0);
}

}  // namespace
}  // namespace kelvo
