// The threads of a ThreadGroup.
#include "sys/thread_group.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo {

struct ThreadGroup::Threads {
  std::vector<std::thread> running;
};

ThreadGroup::ThreadGroup() noexcept = default;

ThreadGroup::~ThreadGroup() { join(); }

bool ThreadGroup::start(std::function<void()> fn) {
  if (!threads_) threads_ = std::make_unique<Threads>();
  try {
    threads_->running.emplace_back(std::move(fn));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ThreadGroup::join() noexcept {
  if (!threads_) return;
  for (std::thread& t : threads_->running) t.join();
  threads_->running.clear();
}

size_t ThreadGroup::size() const noexcept { return threads_ ? threads_->running.size() : 0; }

}  // namespace kelvo
