/*
 * Sizes and builds the process's thread pools and starts detached tasks. Each pool is a
 * function-local NoDestructor, made on the first call (thread-safely, as a local static) and never
 * destroyed.
 */
#include "qz_scanner/utils/executors.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "qz_scanner/base/no_destructor.h"
#include "qz_scanner/utils/task_guard.h"
#include "qz_scanner/utils/thread_pool.h"
#include "qz_scanner/utils/utils_debug.h"

namespace utils {

// hardware_concurrency may report 0 when the count is unknown; the floor makes that 1.
size_t CoreCount() { return std::max(1u, std::thread::hardware_concurrency()); }

ThreadPool& ClassificationPool() {
  static base::NoDestructor<ThreadPool> pool(kClassificationWorkers);
  return *pool;
}

size_t HashingWorkers() { return std::max<size_t>(2, CoreCount()); }

ThreadPool& HashingPool() {
  static base::NoDestructor<ThreadPool> pool(HashingWorkers());
  return *pool;
}

size_t CompressionWorkers() { return CoreCount(); }

ThreadPool& CompressionPool() {
  static base::NoDestructor<ThreadPool> pool(CompressionWorkers());
  return *pool;
}

// For example, 8 compression workers give 18 chunks.
size_t GzipChunksInFlight() { return 2 * CompressionWorkers() + 2; }

size_t HashQueueWorkers() { return CoreCount(); }

base::Status StartDetachedTask(std::string_view what, std::function<void()> body) {
  try {
    // The name is copied into the thread, since the view `what` need not outlive this call.
    std::thread([name = std::string(what), body = std::move(body)] {
      if (auto done = RunGuarded(name, body); !done) LogError(done.error().message());
    }).detach();
    return {};
  } catch (const std::exception& e) {
    return base::Fail(std::string(what) + " could not start: " + e.what());
  }
}

}  // namespace utils
