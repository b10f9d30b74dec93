// ThreadPool: a fixed number of worker tasks taking units of work from one queue.
//
// Where the design starts "one task per item, without bound" (one classification per
// found file), each item becomes one unit of work here instead, so ten thousand found
// files never mean ten thousand threads. Workers start on first use and run until the
// process ends; a pool lives for the whole run (it is never destroyed), so that exit never
// tears it down under a running unit. The program's pools are made in executors.cpp and
// nowhere else (executors.h: their sizes, and which may wait on which).
//
// Submit never blocks, whoever calls it, a unit of the same pool included. Units start in
// submission order, and a queued unit never waits behind a running one while the pool
// has fewer workers than its size. A unit must not wait for a unit of its own pool: with
// every worker waiting, that unit would never start.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>

#include "qz_scanner/base/mutex.h"
#include "qz_scanner/utils/executors.h"
#include "qz_scanner/utils/task_guard.h"
#include "qz_scanner/utils/utils_debug.h"

namespace utils {

class ThreadPool {
 public:
  explicit ThreadPool(size_t workers) : maxWorkers_(workers == 0 ? 1 : workers) {}
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() = delete;  // the workers use the pool until the process ends

  // Queues one unit of work; never blocks. Units run in submission order as workers free up.
  void Submit(std::function<void()> work) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    queue_.push_back(std::move(work));
    // Each idle worker takes one queued unit, so a unit beyond them needs a worker of its
    // own. An idle worker already woken for an earlier unit still counts as idle until it
    // takes one: comparing with the queue keeps two units from waiting on the same worker.
    if (queue_.size() > idle_ && started_ < maxWorkers_) {
      ++started_;
      if (auto started = StartDetachedTask("A pool worker", [this] { workerLoop(); }); !started) {
        // The unit waits for a worker that runs already or starts with a later unit.
        --started_;
        LogError(started.error().message());
        ready_.NotifyOne();
      }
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
