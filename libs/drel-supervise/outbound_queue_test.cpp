#include "drel-supervise/outbound_queue.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drel::supervise {
namespace {

TEST(OutboundQueue, KeepsTheNewestEvictableEntries) {
  OutboundQueue<int> queue;
  for (int i = 0; i < 300; ++i) queue.push(i, false);
  EXPECT_EQ(queue.size(), 256u);
  EXPECT_EQ(queue.dropped_total(), 44u);
  EXPECT_EQ(queue.dropped_pending(), 44u);
  auto first = queue.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, 44);
  EXPECT_EQ(first->dropped, 44u);
  EXPECT_EQ(queue.take()->dropped, 0u);
  EXPECT_EQ(queue.dropped_total(), 44u);
}

TEST(OutboundQueue, ImportantEntriesAreNeverEvicted) {
  OutboundQueue<int> queue;
  for (int i = 0; i < 256; ++i) queue.push(i, true);
  queue.push(1000, false);
  EXPECT_EQ(queue.size(), 257u);
  EXPECT_EQ(queue.dropped_total(), 0u);
  // With one evictable entry among them, the next evictable push replaces it.
  queue.push(1001, false);
  EXPECT_EQ(queue.size(), 257u);
  EXPECT_EQ(queue.dropped_total(), 1u);
  EXPECT_EQ(queue.important_count(), 256u);
}

TEST(OutboundQueue, PushAfterCloseIsDroppedUncounted) {
  OutboundQueue<int> queue;
  queue.push(1, false);
  queue.close();
  queue.push(2, false);
  queue.push(3, true);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.dropped_total(), 0u);
  EXPECT_EQ(queue.take()->message, 1);  // drained after the close
  EXPECT_FALSE(queue.take());
}

TEST(OutboundQueue, TryTakeTakesInOrderWithoutWaiting) {
  OutboundQueue<int> queue;
  EXPECT_FALSE(queue.try_take());
  queue.push(0, true);
  for (int i = 1; i < 258; ++i) queue.push(i, false);  // evicts 1 and 2
  auto first = queue.try_take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, 0);
  EXPECT_EQ(first->dropped, 2u);
  EXPECT_EQ(queue.important_count(), 0u);
  auto second = queue.try_take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, 3);
  EXPECT_EQ(second->dropped, 0u);
  for (int i = 1000; i < 1003; ++i) queue.push(i, false);  // the third evicts 4
  auto third = queue.try_take();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->message, 5);
  EXPECT_EQ(third->dropped, 1u);
  queue.close();
  int left = 0;
  while (queue.try_take()) ++left;
  EXPECT_EQ(left, 255);
  EXPECT_EQ(queue.dropped_total(), 3u);
}

// A push tells whether the consumer sleeps in take(), so a producer can tell a consumer
// that has not run since the entries came from one that is busy writing.
TEST(OutboundQueue, PushTellsWhetherTheConsumerSleeps) {
  OutboundQueue<int> queue;
  auto nobody_waits = queue.push(1, false);
  EXPECT_EQ(nobody_waits.queued, 1u);
  EXPECT_FALSE(nobody_waits.consumer_asleep);
  EXPECT_EQ(queue.take()->message, 1);

  std::optional<int> got;
  std::thread consumer([&] { got = queue.take()->message; });
  while (!queue.consumer_asleep()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto wakes = queue.push(2, false);
  EXPECT_EQ(wakes.queued, 1u);
  EXPECT_TRUE(wakes.consumer_asleep);
  consumer.join();
  EXPECT_EQ(got, 2);
  EXPECT_FALSE(queue.consumer_asleep());

  auto after_wake = queue.push(3, true);
  EXPECT_FALSE(after_wake.consumer_asleep);
  queue.close();
  auto closed = queue.push(4, false);
  EXPECT_EQ(closed.queued, 0u);
  EXPECT_FALSE(closed.consumer_asleep);
}

// Every sleep of the consumer is ended by the next push, also after a sleep that several
// pushes ended at once. A wake-up lost costs the consumer its whole bounded sleep (a second),
// far beyond the bound below.
TEST(OutboundQueue, EachPushAfterTheConsumerSleepsWakesIt) {
  for (int burst : {1, 3}) {
    OutboundQueue<int> queue;
    constexpr int kHandOffs = 40;
    std::vector<int> got;
    std::thread consumer([&] {
      while (auto taken = queue.take()) got.push_back(taken->message);
    });
    auto slowest = std::chrono::steady_clock::duration::zero();
    int next = 0;
    for (int hand_off = 0; hand_off < kHandOffs; ++hand_off) {
      while (!queue.consumer_asleep() || queue.size() != 0) std::this_thread::yield();
      auto pushed_at = std::chrono::steady_clock::now();
      for (int i = 0; i < burst; ++i) queue.push(next++, false);
      while (queue.size() != 0) std::this_thread::yield();
      slowest = std::max(slowest, std::chrono::steady_clock::now() - pushed_at);
    }
    queue.close();
    consumer.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kHandOffs * burst)) << "burst " << burst;
    for (int i = 0; i < next; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
    EXPECT_LT(slowest, std::chrono::milliseconds(500)) << "burst " << burst;
  }
}

TEST(OutboundQueue, CloseWakesAWaitingConsumer) {
  OutboundQueue<int> queue;
  std::thread consumer([&] { EXPECT_FALSE(queue.take()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto started = std::chrono::steady_clock::now();
  queue.close();
  consumer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

// The consumers of one group, each woken by a single ring for all the queues filled, also when
// members share bits (past 32) and when only some queues get entries. A wake-up lost costs a
// consumer its whole bounded sleep (a second), far beyond the bound below.
TEST(OutboundQueue, OneRingWakesEveryConsumerOfTheGroupItFilled) {
  struct Case {
    int queues;
    int every;  // entries go to every `every`-th queue
  };
  for (const Case& c : {Case{1, 1}, Case{8, 1}, Case{8, 3}, Case{40, 1}, Case{40, 7}}) {
    auto group = std::make_shared<WakeGroup>();
    std::vector<std::unique_ptr<OutboundQueue<int>>> queues;
    for (int i = 0; i < c.queues; ++i) queues.push_back(std::make_unique<OutboundQueue<int>>(group));
    std::vector<std::vector<int>> got(static_cast<std::size_t>(c.queues));
    std::vector<std::thread> consumers;
    for (std::size_t i = 0; i < queues.size(); ++i)
      consumers.emplace_back([&, i] {
        while (auto taken = queues[i]->take()) got[i].push_back(taken->message);
      });
    auto all_asleep_and_empty = [&] {
      for (const auto& q : queues)
        if (!q->consumer_asleep() || q->size() != 0) return false;
      return true;
    };
    constexpr int kHandOffs = 10;
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int hand_off = 0; hand_off < kHandOffs; ++hand_off) {
      while (!all_asleep_and_empty()) std::this_thread::yield();
      auto pushed_at = std::chrono::steady_clock::now();
      {
        PendingWakes wakes(*group);
        for (int i = 0; i < c.queues; i += c.every)
          for (int n = 0; n < 2; ++n) queues[static_cast<std::size_t>(i)]->push(hand_off * 2 + n, false, wakes);
        wakes.ring();
      }
      while (!all_asleep_and_empty()) std::this_thread::yield();
      slowest = std::max(slowest, std::chrono::steady_clock::now() - pushed_at);
    }
    for (auto& q : queues) q->close();
    for (auto& t : consumers) t.join();
    for (int i = 0; i < c.queues; ++i) {
      const auto& mine = got[static_cast<std::size_t>(i)];
      if (i % c.every != 0) {
        EXPECT_TRUE(mine.empty()) << "queue " << i;
        continue;
      }
      ASSERT_EQ(mine.size(), static_cast<std::size_t>(2 * kHandOffs)) << c.queues << " queues, queue " << i;
      for (int n = 0; n < 2 * kHandOffs; ++n) EXPECT_EQ(mine[static_cast<std::size_t>(n)], n);
    }
    EXPECT_LT(slowest, std::chrono::milliseconds(500)) << c.queues << " queues, every " << c.every;
  }
}

// A queue outside the group of the wakes handed to its push wakes its consumer itself: no
// ring of that group ever comes for it.
TEST(OutboundQueue, APushForAnotherGroupWakesAtOnce) {
  for (bool own_group : {true, false}) {
    auto other = std::make_shared<WakeGroup>();
    OutboundQueue<int> queue(own_group ? nullptr : std::make_shared<WakeGroup>());
    std::thread consumer([&] { EXPECT_EQ(queue.take()->message, 5); });
    while (!queue.consumer_asleep()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PendingWakes never_rung(*other);
    auto pushed_at = std::chrono::steady_clock::now();
    queue.push(5, false, never_rung);
    consumer.join();  // before the wakes go out of scope
    EXPECT_LT(std::chrono::steady_clock::now() - pushed_at, std::chrono::milliseconds(500)) << own_group;
  }
}

// Pushes that leave their wakes to the caller keep the limit, the eviction order and the
// drop counts of the plain push.
TEST(OutboundQueue, PushesWithPendingWakesKeepLimitsAndCounts) {
  struct Case {
    int important;  // pushed first
    int evictable;
    std::size_t size;
    std::uint64_t dropped;
    int first_evictable_left;
  };
  for (const Case& c :
       {Case{0, 256, 256, 0, 0}, Case{0, 300, 256, 44, 44}, Case{10, 250, 256, 4, 4}, Case{256, 3, 257, 2, 2}}) {
    auto group = std::make_shared<WakeGroup>();
    OutboundQueue<int> queue(group);
    PendingWakes wakes(*group);
    for (int i = 0; i < c.important; ++i) queue.push(-1 - i, true, wakes);
    for (int i = 0; i < c.evictable; ++i) queue.push(i, false, wakes);
    EXPECT_EQ(queue.size(), c.size);
    EXPECT_EQ(queue.dropped_total(), c.dropped);
    for (int i = 0; i < c.important; ++i) EXPECT_EQ(queue.try_take()->message, -1 - i);
    auto first = queue.try_take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message, c.first_evictable_left);
  }
}

}  // namespace
}  // namespace drel::supervise
