// Channel<T>: a queue between tasks, with or without room.
//
// Capacity 0 is a rendezvous: Send returns only once a receiver has taken the value.
// Capacity N > 0 holds up to N values; Send blocks while it is full. Close wakes every
// waiter: receivers drain what is left and then see the end, and a send on a closed
// channel fails (returns false) instead of blocking for ever. TrySend never blocks.
// All operations may be called from any task.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "qz_scanner/base/mutex.h"

namespace utils {

enum class RecvStatus { kValue, kClosed, kTimeout };

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while the channel is full (for capacity 0: until a receiver has taken the
  // value). False when the channel is or becomes closed before the value was taken.
  bool Send(T value) {
    base::MutexLock lock(mu_);
    while (!closed_ && items_.size() >= std::max<size_t>(capacity_, 1)) blocking(notFull_);
    if (closed_) return false;
    uint64_t ticket = ++sent_;
    items_.push_back(std::move(value));
    notEmpty_.NotifyOne();
    if (capacity_ == 0) {
      // Rendezvous: wait until our value has been taken.
      while (received_ < ticket && !closed_) blocking(taken_);
      if (received_ < ticket) {
        // Closed with our value still queued: withdraw it.
        items_.pop_back();
        --sent_;
        return false;
      }
    }
    return true;
  }

  // Queues the value only when there is room at once; never blocks. A rendezvous channel
  // has no room, so TrySend on it always fails.
  bool TrySend(T value) {
    base::MutexLock lock(mu_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    ++sent_;
    items_.push_back(std::move(value));
    notEmpty_.NotifyOne();
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    base::MutexLock lock(mu_);
    while (!closed_ && items_.empty()) blocking(notEmpty_);
    return takeLocked();
  }

  // Like Recv, but gives up after `timeout` (capped at 100 years: the clock's
  // now + timeout would otherwise overflow).
  RecvStatus RecvFor(T& out, std::chrono::nanoseconds timeout) {
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
    base::MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + std::min(timeout, kLongest);
    ++waiting_;
    while (!closed_ && items_.empty()) {
      if (!notEmpty_.WaitUntil(mu_, deadline)) break;
    }
    --waiting_;
    // As a wait with a predicate: the condition, looked at once more when the time is up.
    if (!closed_ && items_.empty()) return RecvStatus::kTimeout;
    auto v = takeLocked();
    if (!v) return RecvStatus::kClosed;
    out = std::move(*v);
    return RecvStatus::kValue;
  }

  void Close() {
    base::MutexLock lock(mu_);
    closed_ = true;
    notEmpty_.NotifyAll();
    notFull_.NotifyAll();
    taken_.NotifyAll();
  }

  size_t Size() const {
    base::MutexLock lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  // Tasks blocked in Send, Recv or RecvFor at this moment.
  size_t Waiting() const {
    base::MutexLock lock(mu_);
    return waiting_;
  }

 private:
  // One wait on `cv`, counted in waiting_ while the task is blocked (the count is seen only
  // while the lock is released, that is while the task really waits). Callers wait in a
  // loop of their own until their condition holds.
  void blocking(base::CondVar& cv) REQUIRES(mu_) {
    ++waiting_;
    cv.Wait(mu_);
    --waiting_;
  }

  std::optional<T> takeLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++received_;
    notFull_.NotifyOne();
    taken_.NotifyAll();
    return v;
  }

  const size_t capacity_;
  mutable base::Mutex mu_;
  base::CondVar notEmpty_, notFull_, taken_;
  std::deque<T> items_ GUARDED_BY(mu_);
  uint64_t sent_ GUARDED_BY(mu_) = 0;
  uint64_t received_ GUARDED_BY(mu_) = 0;
  size_t waiting_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace utils
