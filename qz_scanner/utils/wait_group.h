// WaitGroup: a counter of outstanding tasks.
//
// A WaitGroup is a handle: copies share one counter, so a task can hold its own copy and
// the counter outlives whoever gave up waiting for it. That is what lets a phase stop
// waiting after its time limit while the tasks it counted keep running safely.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace utils {

class WaitGroup {
 public:
  WaitGroup() : state_(std::make_shared<State>()) {}

  void Add(int64_t n = 1) const {
    std::lock_guard lock(state_->mu);
    state_->count += n;
    if (state_->count <= 0) state_->zero.notify_all();
  }
  void Done() const { Add(-1); }

  void Wait() const {
    std::unique_lock lock(state_->mu);
    state_->zero.wait(lock, [&] { return state_->count <= 0; });
  }

  // True when the counter reached zero within `timeout`. A timeout of zero or less only
  // looks at the counter. Very long timeouts are capped at 100 years: the clock's
  // now + timeout would otherwise overflow.
  bool WaitFor(std::chrono::nanoseconds timeout) const {
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
    std::unique_lock lock(state_->mu);
    return state_->zero.wait_for(lock, std::min(timeout, kLongest), [&] { return state_->count <= 0; });
  }

  int64_t Count() const {
    std::lock_guard lock(state_->mu);
    return state_->count;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable zero;
    int64_t count = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace utils
