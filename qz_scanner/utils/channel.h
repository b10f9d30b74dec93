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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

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
    std::unique_lock lock(mu_);
    blocking(notFull_, lock, [&] { return closed_ || items_.size() < std::max<size_t>(capacity_, 1); });
    if (closed_) return false;
    uint64_t ticket = ++sent_;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    if (capacity_ == 0) {
      // Rendezvous: wait until our value has been taken.
      blocking(taken_, lock, [&] { return received_ >= ticket || closed_; });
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
    std::lock_guard lock(mu_);
    if (closed_ || capacity_ == 0 || items_.size() >= capacity_) return false;
    ++sent_;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    blocking(notEmpty_, lock, [&] { return closed_ || !items_.empty(); });
    return takeLocked();
  }

  // Like Recv, but gives up after `timeout` (capped at 100 years: the clock's
  // now + timeout would otherwise overflow).
  RecvStatus RecvFor(T& out, std::chrono::nanoseconds timeout) {
    constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
    std::unique_lock lock(mu_);
    ++waiting_;
    bool ready = notEmpty_.wait_for(lock, std::min(timeout, kLongest), [&] { return closed_ || !items_.empty(); });
    --waiting_;
    if (!ready) return RecvStatus::kTimeout;
    auto v = takeLocked();
    if (!v) return RecvStatus::kClosed;
    out = std::move(*v);
    return RecvStatus::kValue;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  // Tasks blocked in Send, Recv or RecvFor at this moment.
  size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  // A wait on `cv`, counted in waiting_ while the task is blocked (the count is seen only
  // while the lock is released, that is while the task really waits).
  template <typename Pred>
  void blocking(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred ready) {
    ++waiting_;
    cv.wait(lock, ready);
    --waiting_;
  }

  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++received_;
    notFull_.notify_one();
    taken_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_, taken_;
  std::deque<T> items_;
  uint64_t sent_ = 0, received_ = 0;
  size_t waiting_ = 0;
  bool closed_ = false;
};

}  // namespace utils
