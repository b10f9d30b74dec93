// WaitGroup: a counter of outstanding tasks.
//
// A WaitGroup is a handle: copies share one counter, so a task can hold its own copy and
// the counter outlives whoever gave up waiting for it. That is what lets a phase stop
// waiting after its time limit while the tasks it counted keep running safely.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "qz_scanner/base/mutex.h"

namespace utils {

class WaitGroup {
 public:
  WaitGroup() : state_(std::make_shared<State>()) {}

  void Add(int64_t n = 1) const {
    base::MutexLock lock(state_->mu);
    state_->count += n;
    if (state_->count <= 0) state_->zero.NotifyAll();
  }
  void Done() const { Add(-1); }

  void Wait() const {
    base::MutexLock lock(state_->mu);
    while (state_->count > 0) state_->zero.Wait(state_->mu);
  }

  // True when the counter reached zero within `timeout`. A timeout of zero or less only
  // looks at the counter. Very long timeouts are capped at 100 years: the clock's
  // now + timeout would otherwise overflow.
  bool WaitFor(std::chrono::nanoseconds timeout) const {
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
    base::MutexLock lock(state_->mu);
    const auto deadline = std::chrono::steady_clock::now() + std::min(timeout, kLongest);
    while (state_->count > 0) {
      if (!state_->zero.WaitUntil(state_->mu, deadline)) break;
    }
    // Looked at once more when the time is up: a Done just at the deadline still counts.
    return state_->count <= 0;
  }

  int64_t Count() const {
    base::MutexLock lock(state_->mu);
    return state_->count;
  }

 private:
  struct State {
    base::Mutex mu;
    base::CondVar zero;
    int64_t count GUARDED_BY(mu) = 0;
  };
  std::shared_ptr<State> state_;
};

// Lowers a counter once when it goes out of scope, however the task's body ends (a throw
// included), so that whoever waits on the counter is never left waiting for a task that is
// gone.
class CountDownOnExit {
 public:
  explicit CountDownOnExit(WaitGroup counter) : counter_(std::move(counter)) {}
  ~CountDownOnExit() { counter_.Done(); }
  CountDownOnExit(const CountDownOnExit&) = delete;
  CountDownOnExit& operator=(const CountDownOnExit&) = delete;

 private:
  WaitGroup counter_;
};

}  // namespace utils
