// Threads started and joined by code of sys, so that no header of sys hands on <thread> (and
// with it all of <unistd.h>), and no object above sys holds inline thread code that calls the
// operating system itself (std::jthread's stop token waits on a futex through syscall).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace kelvo {

// Threads that each run one function, all joined at `join` or when the group goes.
class ThreadGroup {
 public:
  ThreadGroup() noexcept;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();

  // Runs `fn` on a thread of its own; false when the system gives no thread, and the caller
  // does that share itself. Running out of memory is thrown.
  bool start(std::function<void()> fn);
  // Waits for every thread started so far.
  void join() noexcept;
  // The threads started and not yet joined.
  size_t size() const noexcept;

 private:
  struct Threads;
  // Made at the first start: a group that starts none allocates nothing.
  std::unique_ptr<Threads> threads_;
};

}  // namespace kelvo
