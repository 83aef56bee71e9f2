/*
 * Both times sit behind one mutex, so a test can advance the clock while other threads read it.
 */
#pragma once
// A clock that moves only when the test moves it: wall and monotonic time advance together.
#include <chrono>
#include <mutex>

#include "drel-platform/clock.h"

namespace drel::platform::testing {

class ManualClock final : public Clock {
 public:
  // The steady time starts 1000 hours in, so code may subtract shorter spans from it without going
  // below zero.
  explicit ManualClock(std::int64_t unix_secs = 1'700'000'000)
      : wall_(std::chrono::system_clock::time_point(std::chrono::seconds(unix_secs))),
        steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))) {}

  std::chrono::system_clock::time_point now_wall() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  std::chrono::steady_clock::time_point now_steady() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  // Two separate reads, one of each clock, can still fall on either side of an advance.
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(mutex_);
    wall_ += by;
    steady_ += by;
  }

 private:
  // Mutable because the const readers lock it.
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace drel::platform::testing
