/*
 * Exercises a blocking channel of a fixed capacity, where zero means a rendezvous: a send returns
 * only once a receiver takes the value. The tests start helper threads and use AwaitBlocked, which
 * spins on Waiting(), to be sure a thread is parked inside Send or Recv before acting on it. Close
 * stops new sends, withdraws a waiting rendezvous value, wakes every blocked call and lets
 * receivers drain what is buffered before Recv yields nullopt and RecvFor kClosed. RecvFor also
 * reports kTimeout and then leaves its output untouched.
 */
#include "qz_scanner/utils/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using utils::Channel;
using utils::RecvStatus;

// Waits until `n` tasks are blocked in the channel (without a time limit of its own:
// ctest's bounds the test). A task counted there has not returned from its call.
template <typename T>
void AwaitBlocked(const Channel<T>& ch, size_t n) {
  while (ch.Waiting() < n) std::this_thread::yield();
}

TEST(Channel, RendezvousSendReturnsOnlyOnceTaken) {
  Channel<std::string> ch;  // capacity 0
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send("DOM_MSG_GET_STATUS"));
    sent = true;
  });
  AwaitBlocked(ch, 1);
  // While the rendezvous send is parked, Size counts its offered value as 1 even though the
  // capacity is 0.
  EXPECT_EQ(ch.Size(), 1u);
  EXPECT_FALSE(sent.load()) << "a rendezvous send returned before any receiver took the value";
  auto v = ch.Recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "DOM_MSG_GET_STATUS");
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, RendezvousHasNoRoomForTrySend) {
  Channel<int> ch;
  // With capacity 0 and no receiver waiting there is nowhere to put the value, so TrySend fails at
  // once.
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Channel, CloseWithdrawsAWaitingRendezvousSend) {
  Channel<int> ch;
  std::atomic<int> result{-1};
  std::thread sender([&] { result = ch.Send(7) ? 1 : 0; });
  AwaitBlocked(ch, 1);
  ch.Close();
  sender.join();
  EXPECT_EQ(result.load(), 0) << "the value was never taken, so the send must fail";
  EXPECT_FALSE(ch.Recv().has_value()) << "a withdrawn value must not be delivered";
  EXPECT_FALSE(ch.Send(8));
}

TEST(Channel, BoundedKeepsOrderAndBlocksWhenFull) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3)) << "full";
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(3));
    sent = true;
  });
  // The third value waits for a free slot; receiving 1 frees one, and the order stays 1, 2, 3.
  AwaitBlocked(ch, 1);
  EXPECT_FALSE(sent.load()) << "a send into a full channel returned";
  EXPECT_EQ(ch.Recv(), 1);
  sender.join();
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Capacity(), 2u);
}

TEST(Channel, CloseLetsReceiversDrainThenEnds) {
  Channel<int> ch(3);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  ch.Close();
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(), 1);
  int out = 0;
  // The hour-long limit is never waited out: a buffered value, or a closed and empty channel,
  // answers at once.
  EXPECT_EQ(ch.RecvFor(out, 1h), RecvStatus::kValue);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.RecvFor(out, 1h), RecvStatus::kClosed);
}

TEST(Channel, CloseWakesBlockedReceiversAndSenders) {
  Channel<int> empty(1), full(1);
  ASSERT_TRUE(full.Send(0));
  std::thread receiver([&] { EXPECT_EQ(empty.Recv(), std::nullopt); });
  std::thread sender([&] { EXPECT_FALSE(full.Send(1)); });
  AwaitBlocked(empty, 1);
  AwaitBlocked(full, 1);
  empty.Close();
  full.Close();
  receiver.join();
  sender.join();
}

TEST(Channel, RecvForTimesOutOnAnEmptyChannel) {
  Channel<int> ch(1);
  int out = 42;
  EXPECT_EQ(ch.RecvFor(out, 5ms), RecvStatus::kTimeout);
  // Zero and negative limits return kTimeout immediately instead of blocking.
  EXPECT_EQ(ch.RecvFor(out, 0ns), RecvStatus::kTimeout);
  EXPECT_EQ(ch.RecvFor(out, -1s), RecvStatus::kTimeout);
  EXPECT_EQ(out, 42) << "a timed-out receive must leave its output alone";
}

// "Wait for ever" written as the largest duration must wait, not overflow the clock
// into a deadline in the past.
TEST(Channel, RecvForWithTheLargestTimeoutWaitsForTheValue) {
  Channel<int> ch(1);
  std::thread sender([&] {
    // Sending only after the receiver is blocked makes RecvFor really wait with the maximum
    // duration.
    AwaitBlocked(ch, 1);
    ch.Send(5);
  });
  int out = 0;
  EXPECT_EQ(ch.RecvFor(out, std::chrono::nanoseconds::max()), RecvStatus::kValue);
  EXPECT_EQ(out, 5);
  sender.join();
}

// Every value sent is received exactly once, whatever the capacity and interleaving.
TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{10}}) {
    Channel<int> ch(capacity);
    constexpr int kProducers = 4, kEach = 500, kConsumers = 3;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> producers, consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 1; i <= kEach; ++i) EXPECT_TRUE(ch.Send(p * kEach + i));
      });
    }
    for (auto& t : producers) t.join();
    // Closing only after every producer is joined lets the consumers drain all values before Recv
    // returns nullopt and ends their loops.
    ch.Close();
    for (auto& t : consumers) t.join();
    constexpr long kN = long{kProducers} * kEach;
    EXPECT_EQ(count.load(), kN) << "capacity " << capacity;
    // Values 1 to 2000 each appear once, so the sum is 2000 × 2001 / 2 = 2,001,000; a lost or
    // duplicated value changes the count or the sum.
    EXPECT_EQ(sum.load(), kN * (kN + 1) / 2) << "capacity " << capacity;
  }
}

}  // namespace
