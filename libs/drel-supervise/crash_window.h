#pragma once
// Restart policy: exits close together back off exponentially and, past a limit within
// the window, stop restarts altogether. A run that lasted a whole window forgets the past.
#include <chrono>
#include <deque>
#include <optional>

namespace drel::supervise {

class CrashWindow {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;

  static constexpr Duration kBaseDelay{1000};
  static constexpr Duration kWindow{60'000};
  static constexpr std::size_t kMaxExits = 3;

  // A start attempt begins now.
  void started(Clock::time_point now) { run_started_ = now; }
  // An exit or a failed start: the delay before the next start, or none when tripped.
  std::optional<Duration> record_exit(Clock::time_point now);
  // Forget everything (the extension is being stopped for good).
  void reset() {
    exits_.clear();
    tripped_ = false;
  }
  bool tripped() const { return tripped_; }

 private:
  std::deque<Clock::time_point> exits_;
  std::optional<Clock::time_point> run_started_;
  bool tripped_ = false;
};

}  // namespace drel::supervise
