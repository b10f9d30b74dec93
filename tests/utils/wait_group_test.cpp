/*
 * Tests for WaitGroup, whose copies share one counter, and for the helpers built on it. Add raises
 * the shared count and Done lowers it. Wait and WaitFor block until the count reaches zero.
 * DidWaitTimeout answers the opposite question: whether the limit ran out first. CountDownOnExit
 * calls Done when it leaves its scope, including during exception unwinding.
 */
#include "qz_scanner/utils/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qz_scanner/utils/utils.h"

namespace {

using namespace std::chrono_literals;
using utils::DidWaitTimeout;
using utils::WaitGroup;

TEST(WaitGroup, CopiesShareOneCounter) {
  WaitGroup wg;
  WaitGroup copy = wg;
  copy.Add(2);
  EXPECT_EQ(wg.Count(), 2);
  wg.Done();
  EXPECT_EQ(copy.Count(), 1);
  // The thread captures its own copy, and its Done takes the shared count from 1 to 0, which
  // releases Wait. The thread is joined before the final check.
  std::thread t([copy] { copy.Done(); });
  wg.Wait();
  t.join();
  EXPECT_EQ(wg.Count(), 0);
}

TEST(WaitGroup, WaitForAnswersWhetherTheCounterReachedZero) {
  WaitGroup wg;
  // A fresh group counts zero, so even a zero-length wait reports success.
  EXPECT_TRUE(wg.WaitFor(0ns));
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(0ns));
  // A negative limit acts like zero: it does not block, and it reports false while one task is
  // counted.
  EXPECT_FALSE(wg.WaitFor(-1s));
  EXPECT_FALSE(wg.WaitFor(5ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0ns));
}

TEST(WaitGroup, WaitForWithTheLargestTimeoutWaitsForTheTasks) {
  WaitGroup wg;
  wg.Add();
  std::thread t([wg] {
    std::this_thread::sleep_for(30ms);
    wg.Done();
  });
  // Even with the largest representable limit, the call must block and return true once the thread
  // calls Done after about 30 ms, rather than treat the limit as already passed.
  EXPECT_TRUE(wg.WaitFor(std::chrono::nanoseconds::max()));
  t.join();
}

TEST(DidWaitTimeout, AnswersAtOnceWhenNothingNeedsWaiting) {
  // busy goes to Add, limit goes to DidWaitTimeout, and timedOut is the expected answer. For
  // example, {3, -5s, true}: three counted tasks and a negative limit give true without waiting.
  struct Case {
    int busy;
    std::chrono::nanoseconds limit;
    bool timedOut;
  } cases[] = {
      {0, 0ns, false}, {0, -5s, false}, {0, 1h, false},  // already done: false, whatever the limit
      {1, 0ns, true},  {3, -5s, true},                    // busy, no time allowed: true
  };
  for (const auto& c : cases) {
    WaitGroup wg;
    wg.Add(c.busy);
    EXPECT_EQ(DidWaitTimeout(wg, c.limit), c.timedOut) << c.busy << " busy, limit " << c.limit.count() << "ns";
  }
}

TEST(DidWaitTimeout, FalseWhenTheTasksFinishWithinTheLimit) {
  WaitGroup wg;
  constexpr int kTasks = 5;
  wg.Add(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // Task i sleeps 5*i ms, so the last of the five finishes after about 20 ms, well inside the
    // one-hour limit.
    tasks.emplace_back([wg, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
      wg.Done();
    });
  }
  EXPECT_FALSE(DidWaitTimeout(wg, 1h));
  for (auto& t : tasks) t.join();
}

// The phase gives up and forgets its counter; the task it counted finishes later with
// its own copy, which must still be valid.
TEST(DidWaitTimeout, TrueWhenTheLimitPassesAndTheTasksGoOn) {
  std::atomic<bool> release{false}, finished{false};
  std::thread task;
  {
    auto wg = std::make_unique<WaitGroup>();
    wg->Add();
    // The thread holds a copy of the group, not the pointer. Its Done after wg.reset() still has a
    // live counter to lower.
    task = std::thread([copy = *wg, &release, &finished] {
      while (!release) std::this_thread::sleep_for(1ms);
      copy.Done();
      finished = true;
    });
    // The task spins until release is set, so the 10 ms limit is certain to pass first.
    EXPECT_TRUE(DidWaitTimeout(*wg, 10ms));
    EXPECT_EQ(wg->Count(), 1) << "the counted task is not touched";
    wg.reset();
  }
  release = true;
  task.join();
  EXPECT_TRUE(finished.load());
}

// A task whose body throws still lowers its counter, once.
TEST(CountDownOnExit, LowersTheCounterOnceHoweverTheBodyEnds) {
  WaitGroup wg;
  wg.Add(2);
  { utils::CountDownOnExit done(wg); }
  EXPECT_EQ(wg.Count(), 1);
  try {
    // Unwinding through the throw runs the destructor and takes the count from 1 to 0.
    utils::CountDownOnExit done(wg);
    throw std::runtime_error("the body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(wg.Count(), 0);
}

}  // namespace
