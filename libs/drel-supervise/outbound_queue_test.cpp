#include "drel-supervise/outbound_queue.h"

#include <thread>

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

TEST(OutboundQueue, CloseWakesAWaitingConsumer) {
  OutboundQueue<int> queue;
  std::thread consumer([&] { EXPECT_FALSE(queue.take()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto started = std::chrono::steady_clock::now();
  queue.close();
  consumer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace drel::supervise
