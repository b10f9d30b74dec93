#include "qz_scanner/utils/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qz_scanner/base/no_destructor.h"
#include "qz_scanner/utils/executors.h"
#include "qz_scanner/utils/utils_debug.h"
#include "qz_scanner/utils/wait_group.h"
#include "tests/utils/log_capture.h"

namespace utils {
namespace {

// Only guards against a hang: a pool that works ends every wait here at once.
constexpr std::chrono::seconds kHangLimit{60};

// A pool lives until the process ends (its workers hold it), so each test has its own,
// made once, as the program's pools are.
#define TEST_POOL(name, size) static base::NoDestructor<ThreadPool> name(size)

// Counts the units running at once, and the most there ever were.
class Occupancy {
 public:
  void Enter() {
    std::lock_guard lock(mu_);
    peak_ = std::max(peak_, ++running_);
    changed_.notify_all();
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --running_;
  }
  // True once `n` units have run at once (now or before), within the hang limit.
  bool WaitForPeak(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kHangLimit, [&] { return peak_ >= n; });
  }
  size_t Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  size_t running_ = 0;
  size_t peak_ = 0;
};

TEST(ThreadPoolTest, EveryUnitRunsOnceWhoeverSubmitsIt) {
  TEST_POOL(pool, 4);
  constexpr int kSubmitters = 4, kEach = 500;
  std::vector<std::atomic<int>> runs(kSubmitters * kEach);
  WaitGroup done;
  done.Add(kSubmitters * kEach);
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) pool->Submit([&, done, n = s * kEach + i] {
          ++runs[n];
          done.Done();
        });
    });
  }
  for (auto& t : submitters) t.join();
  ASSERT_TRUE(done.WaitFor(kHangLimit)) << done.Count() << " units never ran";
  for (size_t n = 0; n < runs.size(); ++n) EXPECT_EQ(runs[n].load(), 1) << "unit " << n;
}

TEST(ThreadPoolTest, OneWorkerRunsUnitsInSubmissionOrder) {
  TEST_POOL(pool, 1);
  std::vector<int> order;  // written by the one worker only
  WaitGroup done;
  done.Add(100);
  for (int i = 0; i < 100; ++i) pool->Submit([&, done, i] {
      order.push_back(i);
      done.Done();
    });
  ASSERT_TRUE(done.WaitFor(kHangLimit));
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// The pool's size is the most units that run at once, and that many do run at once: the
// first three units only return once all three run together.
TEST(ThreadPoolTest, SizeBoundsTheUnitsRunningAtOnce) {
  TEST_POOL(pool, 3);
  Occupancy occupancy;
  WaitGroup done;
  done.Add(30);
  for (int i = 0; i < 30; ++i) pool->Submit([&, done] {
      occupancy.Enter();
      occupancy.WaitForPeak(3);
      std::this_thread::yield();
      occupancy.Leave();
      done.Done();
    });
  ASSERT_TRUE(done.WaitFor(kHangLimit));
  EXPECT_EQ(occupancy.Peak(), 3u);
}

TEST(ThreadPoolTest, SizeZeroStillHasAWorker) {
  TEST_POOL(pool, 0);
  WaitGroup done;
  done.Add(2);
  pool->Submit([done] { done.Done(); });
  pool->Submit([done] { done.Done(); });
  EXPECT_TRUE(done.WaitFor(kHangLimit));
}

// Units queued while workers are idle must each find a worker until the size is reached:
// two units submitted together, which only return once both run, must not end up one
// behind the other on the one idle worker. Each round takes a fresh pool with one idle
// worker.
TEST(ThreadPoolTest, UnitsSubmittedTogetherToAnIdleWorkerRunSideBySide) {
  // Only a hang guard, shorter here: a pool with the fault takes it twice before failing.
  constexpr std::chrono::seconds kLimit{10};
  static base::NoDestructor<std::vector<ThreadPool*>> pools;  // never destroyed, as pools are
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ThreadPool* pool = pools->emplace_back(new ThreadPool(2));
    WaitGroup first;
    first.Add(1);
    pool->Submit([first] { first.Done(); });
    ASSERT_TRUE(first.WaitFor(kHangLimit));
    // Let the worker go back to waiting for work.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::mutex mu;
    std::condition_variable changed;
    int running = 0, together = 0;
    WaitGroup done;
    done.Add(2);
    for (int i = 0; i < 2; ++i) pool->Submit([&, done] {
        std::unique_lock lock(mu);
        ++running;
        changed.notify_all();
        if (changed.wait_for(lock, kLimit, [&] { return running == 2; })) ++together;
        lock.unlock();
        done.Done();
      });
    ASSERT_TRUE(done.WaitFor(kHangLimit));
    std::lock_guard lock(mu);
    ASSERT_EQ(together, 2) << "the second unit waited for the first";
  }
}

// Submit never blocks, from a unit as from anyone: a unit of a one-worker pool queues
// more units for the same pool, which run once it returns.
TEST(ThreadPoolTest, UnitsMaySubmitToTheirOwnPool) {
  TEST_POOL(pool, 1);
  std::vector<std::string> ran;  // written by the one worker only
  WaitGroup done;
  done.Add(3);
  pool->Submit([&, done] {
    pool->Submit([&, done] {
      ran.push_back("child 1");
      done.Done();
    });
    pool->Submit([&, done] {
      ran.push_back("child 2");
      done.Done();
    });
    ran.push_back("parent");
    done.Done();
  });
  ASSERT_TRUE(done.WaitFor(kHangLimit));
  EXPECT_EQ(ran, (std::vector<std::string>{"parent", "child 1", "child 2"}));
}

// A unit that throws is logged; its worker goes on with the next unit.
TEST(ThreadPoolTest, AThrowingUnitIsLoggedAndTheWorkerGoesOn) {
  TEST_POOL(pool, 1);
  utils_test::LogCapture logs;
  WaitGroup done;
  done.Add(1);
  pool->Submit([] { throw std::runtime_error("the unit broke"); });
  pool->Submit([done] { done.Done(); });
  EXPECT_TRUE(done.WaitFor(kHangLimit));
  EXPECT_GE(logs.Count("A pooled task failed: the unit broke"), 1u) << logs.All();
}

// The program's pools run as many units at once as executors.h says, and no more.
TEST(ExecutorsTest, EachPoolRunsItsSizeOfUnitsAtOnce) {
  struct Case {
    const char* name;
    ThreadPool& pool;
    size_t size;
  };
  const Case cases[] = {
      {"classification", ClassificationPool(), kClassificationWorkers},
      {"hashing", HashingPool(), HashingWorkers()},
      {"compression", CompressionPool(), CompressionWorkers()},
  };
  EXPECT_GE(HashingWorkers(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Occupancy occupancy;
    WaitGroup done;
    done.Add(static_cast<int64_t>(2 * c.size));
    for (size_t i = 0; i < 2 * c.size; ++i) c.pool.Submit([&, done] {
        occupancy.Enter();
        occupancy.WaitForPeak(c.size);
        occupancy.Leave();
        done.Done();
      });
    ASSERT_TRUE(done.WaitFor(kHangLimit));
    EXPECT_EQ(occupancy.Peak(), c.size);
  }
}

// A detached task runs its body; what the body throws is logged under the task's name and
// goes no further.
TEST(ExecutorsTest, ADetachedTaskRunsAndWhatItThrowsIsLogged) {
  utils_test::LogCapture logs;
  WaitGroup done;
  done.Add(2);
  EXPECT_TRUE(StartDetachedTask("The quiet task", [done] { done.Done(); }));
  EXPECT_TRUE(StartDetachedTask("The failing task", [done] {
    done.Done();
    throw std::runtime_error("it broke");
  }));
  EXPECT_TRUE(done.WaitFor(kHangLimit));
  // The failing task logs after it counted down: wait for its line.
  bool logged = false;
  for (int i = 0; i < 6000 && !logged; ++i) {
    logged = logs.Count("The failing task failed: it broke") > 0;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(logged) << logs.All();
  EXPECT_EQ(logs.Count("The quiet task"), 0u) << logs.All();
}

}  // namespace
}  // namespace utils
