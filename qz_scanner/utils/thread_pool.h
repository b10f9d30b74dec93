// ThreadPool: a fixed number of worker tasks taking units of work from one queue.
//
// Where the design starts "one task per item, without bound" (one classification per
// found file), each item becomes one unit of work here instead, so ten thousand found
// files never mean ten thousand threads. Workers start on first use and run until the
// process ends; a pool is meant to live for the whole run (allocate it and never delete
// it), so that exit never tears it down under a running unit.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>

#include "qz_scanner/base/mutex.h"
#include "qz_scanner/utils/task_guard.h"
#include "qz_scanner/utils/utils_debug.h"

namespace utils {

class ThreadPool {
 public:
  explicit ThreadPool(size_t workers) : maxWorkers_(workers == 0 ? 1 : workers) {}
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues one unit of work; never blocks. Units run in submission order as workers free up.
  void Submit(std::function<void()> work) {
    base::MutexLock lock(mu_);
    queue_.push_back(std::move(work));
    if (idle_ == 0 && started_ < maxWorkers_) {
      ++started_;
      std::thread([this] { workerLoop(); }).detach();
    } else {
      ready_.NotifyOne();
    }
  }

 private:
  void workerLoop() EXCLUDES(mu_) {
    for (;;) {
      std::function<void()> work;
      {
        base::MutexLock lock(mu_);
        ++idle_;
        while (queue_.empty()) ready_.Wait(mu_);
        --idle_;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Units guard their own bodies and report what fails; this is the last stop, so
      // that a unit that does not still never ends the worker or the process.
      if (auto done = RunGuarded("A pooled task", work); !done) LogError(done.error().message());
    }
  }

  const size_t maxWorkers_;
  base::Mutex mu_;
  base::CondVar ready_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t started_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
};

}  // namespace utils
