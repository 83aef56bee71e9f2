#pragma once
// The cancellation signal shared by the runner and one login thread. The runner cancels;
// the thread reads the flag between steps and sleeps on it where it waits, so a
// cancellation ends a wait at once.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace drel::sync {

class LoginCancel {
 public:
  // Sets the flag under the mutex, then wakes every waiter. Cancelling twice is harmless.
  void cancel();
  bool cancelled() const;
  // Sleeps `duration` at most, ending early on cancellation. True when cancelled.
  bool wait_for(std::chrono::milliseconds duration);

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
};

}  // namespace drel::sync
