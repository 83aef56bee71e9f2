/*
 * Exercises the channel from both ends: order and delivery with several threads, timeouts, and
 * what each side sees once the other has gone. Lifetimes drive most cases, since the receiver
 * learns of a disconnect from the count of live Sender objects. Scoped blocks that move an end
 * into a local therefore end its life at a chosen point.
 */
#include "drel-utils/channel.h"

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drel::utils {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderFromManySenders) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns its own Sender copy, which counts as one more sender until the thread is
    // done with it.
    threads.emplace_back([sender = tx, t] {
      for (int i = 0; i < 1000; ++i) sender.send(t * 1000 + i);
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> last(4, -1);
  int count = 0;
  while (true) {
    auto got = rx.recv_for(5s);
    // Reached only because tx was dropped above; a Sender still held here would give RecvTimeout
    // after 5 s and fail the next assertion.
    if (std::holds_alternative<RecvDisconnected>(got)) break;
    ASSERT_TRUE(std::holds_alternative<int>(got));
    int v = std::get<int>(got);
    // Order is promised per sender, not across them. 2003 is value 3 of thread 2 and must exceed
    // the last one seen from that thread; -1 lets value 0 pass.
    EXPECT_GT(v % 1000, last[static_cast<std::size_t>(v / 1000)]);
    last[static_cast<std::size_t>(v / 1000)] = v % 1000;
    ++count;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, 4000);
}

TEST(Channel, TimesOutWhileSendersLive) {
  auto [tx, rx] = make_channel<std::string>();
  auto start = std::chrono::steady_clock::now();
  // tx is alive but silent, so the wait ends by deadline and not by disconnect.
  auto got = rx.recv_for(30ms);
  EXPECT_TRUE(std::holds_alternative<RecvTimeout>(got));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_FALSE(rx.try_recv());
}

TEST(Channel, WakesAWaitingReceiver) {
  auto [tx, rx] = make_channel<int>();
  std::thread later([sender = tx] {
    std::this_thread::sleep_for(20ms);
    sender.send(42);
  });
  // The long limit is only a guard; the notify in send ends the wait after about 20 ms.
  auto got = rx.recv_for(10s);
  later.join();
  ASSERT_TRUE(std::holds_alternative<int>(got));
  EXPECT_EQ(std::get<int>(got), 42);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
  // A default-constructed Sender has no channel and refuses like one whose receiver is gone.
  Sender<int> empty;
  EXPECT_FALSE(empty.send(3));
}

TEST(Channel, AValueNotTakenStaysWithTheCaller) {
  auto [tx, rx] = make_channel<std::string>();
  std::string first = "a redirect long enough to live on the heap";
  EXPECT_TRUE(tx.send_or_keep(first));
  EXPECT_TRUE(first.empty());  // moved into the channel
  // The queue is looked at before the clock, so a deadline already reached still yields a queued
  // value.
  EXPECT_EQ(std::get<std::string>(rx.recv_until(std::chrono::steady_clock::now())),
            "a redirect long enough to live on the heap");
  { auto gone = std::move(rx); }
  std::string second = "another redirect, also long enough";
  EXPECT_FALSE(tx.send_or_keep(second));
  EXPECT_EQ(second, "another redirect, also long enough");
}

TEST(Channel, ClosingHandsBackWhatIsQueuedAndTakesNoMore) {
  auto [tx, rx] = make_channel<std::string>();
  tx.send("first");
  tx.send("second");
  std::deque<std::string> left = rx.close();
  EXPECT_EQ(left, (std::deque<std::string>{"first", "second"}));
  std::string late = "late";
  EXPECT_FALSE(tx.send_or_keep(late));
  EXPECT_EQ(late, "late");
  // close() emptied the queue and the refused "late" never entered it.
  EXPECT_FALSE(rx.try_recv());
}

TEST(Channel, QueuedValuesOutliveTheSenders) {
  auto [tx, rx] = make_channel<int>();
  tx.send(7);
  { auto drop = std::move(tx); }
  auto first = rx.recv_for(1s);
  ASSERT_TRUE(std::holds_alternative<int>(first));
  // The disconnect shows only now that the 7 is out of the queue; no timeout is waited for.
  EXPECT_TRUE(std::holds_alternative<RecvDisconnected>(rx.recv_for(1s)));
}

}  // namespace
}  // namespace drel::utils
