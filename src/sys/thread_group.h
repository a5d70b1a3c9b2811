// Threads started and joined by code of sys: the standard library's inline thread code calls
// the operating system itself (a stop token's futex and thread id), so it is compiled here and
// in no object above.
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
  std::unique_ptr<Threads>
      threads_;  // made at the first start: a group that starts none costs nothing
};

}  // namespace kelvo
