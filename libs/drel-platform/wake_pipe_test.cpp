#include "drel-platform/wake_pipe.h"

#include <gtest/gtest.h>

#include <thread>

namespace drel::platform {
namespace {

using namespace std::chrono_literals;

// A wake-up given before the wait is kept for it, and however many were given, they end one
// wait only. (A lost one would make the first wait sit out its whole 10 s.)
TEST(WakePipe, WakeUpsAreKeptUntilAWaitAndEndOneWaitOnly) {
  WakePipe wake;
  EXPECT_FALSE(wake.wait_for(10ms));
  wake.signal();
  wake.signal();
  wake.signal();
  EXPECT_TRUE(wake.wait_for(10s));
  EXPECT_FALSE(wake.wait_for(10ms));
}

TEST(WakePipe, WakesAThreadThatWaits) {
  WakePipe wake;
  bool woken = false;
  std::thread waiter([&] { woken = wake.wait_for(10s); });
  std::this_thread::sleep_for(20ms);
  wake.signal();
  waiter.join();
  EXPECT_TRUE(woken);
}

// The producer never waits: wake-ups beyond what the pipe holds are dropped, not blocked on.
TEST(WakePipe, SignalNeverBlocksWhenNobodyWaits) {
  WakePipe wake;
  for (int i = 0; i < 100'000; ++i) wake.signal();
  EXPECT_TRUE(wake.wait_for(10s));
  EXPECT_FALSE(wake.wait_for(10ms));
}

}  // namespace
}  // namespace drel::platform
