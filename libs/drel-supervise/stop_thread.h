#pragma once
// Stopping a child for good: it is given a grace period to end by itself (its input has
// been closed), then its process group is killed. Each stop runs on a thread of its own
// that owns the child, so no one else waits for it.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "drel-platform/process.h"

namespace drel::supervise {

inline constexpr std::chrono::milliseconds kStopGrace{1000};
inline constexpr std::chrono::milliseconds kStopPoll{20};

// Polls every 20 ms until the child has ended or the grace is over, then kills and reaps it.
void run_stop_thread(platform::ChildProcess child, std::chrono::milliseconds grace);

class StopThread {
 public:
  StopThread() = default;
  StopThread(StopThread&&) = default;
  StopThread& operator=(StopThread&&) = default;
  ~StopThread() {
    if (thread_.joinable()) thread_.join();
  }

  bool finished() const { return done_ && done_->load(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  friend StopThread spawn_stop_thread(platform::ChildProcess child, std::chrono::milliseconds grace);
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> done_;
};

// A thread that cannot be created is fatal: the child would otherwise be left running.
StopThread spawn_stop_thread(platform::ChildProcess child, std::chrono::milliseconds grace = kStopGrace);

}  // namespace drel::supervise
