#pragma once
// A wake-up from one thread to another that waits for it, carried by a pipe. Waking a thread
// blocked on a pipe tells the scheduler that the waker is about to block too, so the woken
// thread may run at once on the waker's processor; a condition variable's wake-up lands on
// another processor, which on an idle machine can take tens of microseconds to start.
#include <chrono>

#include "drel-platform/unique_fd.h"

namespace drel::platform {

class WakePipe {
 public:
  WakePipe();

  // Never blocks. Wake-ups given while nobody waits are kept until the next wait, and any
  // number of them ends just one wait.
  void signal();

  // False when the timeout passed with no wake-up; true when woken (and, when no pipe could
  // be made, after at most a millisecond: the caller looks again either way). One waiter
  // at a time.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  UniqueFd read_, write_;  // both ends non-blocking; none when no pipe could be made
};

}  // namespace drel::platform
