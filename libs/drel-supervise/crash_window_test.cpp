/*
 * Drives the restart policy with made-up time points, so no test sleeps and each delay follows
 * from the numbers given.
 */
#include "drel-supervise/crash_window.h"

#include <gtest/gtest.h>

namespace drel::supervise {
namespace {

using namespace std::chrono_literals;
using Clock = CrashWindow::Clock;

TEST(CrashWindow, BacksOffThenTrips) {
  CrashWindow window;
  Clock::time_point t{};
  window.started(t);
  EXPECT_EQ(window.record_exit(t + 10ms), 1000ms);
  window.started(t + 1s);
  EXPECT_EQ(window.record_exit(t + 1010ms), 2000ms);
  window.started(t + 3s);
  EXPECT_EQ(window.record_exit(t + 3010ms), std::nullopt);
  EXPECT_TRUE(window.tripped());
  // 200 s on, the old exits are past the window, but the trip is checked before their age and
  // holds.
  EXPECT_EQ(window.record_exit(t + 200s), std::nullopt);
}

TEST(CrashWindow, LongRunForgetsThePast) {
  CrashWindow window;
  Clock::time_point t{};
  window.started(t);
  EXPECT_EQ(window.record_exit(t), 1000ms);
  window.started(t + 1s);
  EXPECT_EQ(window.record_exit(t + 2s), 2000ms);
  window.started(t + 4s);
  // From 4 s to 64 s is exactly the window, which already counts as a long run.
  EXPECT_EQ(window.record_exit(t + 64s), 1000ms);  // ran 60 s
}

TEST(CrashWindow, OldExitsLeaveTheWindow) {
  CrashWindow window;
  Clock::time_point t{};
  window.started(t);
  EXPECT_EQ(window.record_exit(t), 1000ms);
  window.started(t + 50s);
  // The first exit is 59 s old, still inside the window, so it doubles the delay.
  EXPECT_EQ(window.record_exit(t + 59s), 2000ms);
  window.started(t + 61s);
  // The first exit is 61 s old and falls out; the second is still in.
  EXPECT_EQ(window.record_exit(t + 62s), 2000ms);
}

TEST(CrashWindow, ResetClearsTheTrip) {
  CrashWindow window;
  Clock::time_point t{};
  for (int i = 0; i < 3; ++i) window.record_exit(t);
  EXPECT_TRUE(window.tripped());
  window.reset();
  EXPECT_EQ(window.record_exit(t), 1000ms);
}

}  // namespace
}  // namespace drel::supervise
