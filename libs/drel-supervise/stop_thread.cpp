/*
 * Waits out a child's grace period by polling, kills it if it is still there, and runs this on a
 * thread that owns the child.
 */
#include "drel-supervise/stop_thread.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace drel::supervise {

void run_stop_thread(platform::ChildProcess child, std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    // Tested before the status, so a zero grace kills without polling.
    if (std::chrono::steady_clock::now() >= deadline) {
      child.terminate();
      child.wait();
      return;
    }
    auto status = child.try_wait();
    if (status && status->has_value()) return;
    std::this_thread::sleep_for(kStopPoll);
  }
}

StopThread spawn_stop_thread(platform::ChildProcess child, std::chrono::milliseconds grace) {
  StopThread out;
  out.done_ = std::make_shared<std::atomic<bool>>(false);
  try {
    out.thread_ = std::thread([child = std::move(child), grace, done = out.done_]() mutable {
      run_stop_thread(std::move(child), grace);
      // Set only after the stop has run, so finished() never reports a child still in its grace
      // period.
      done->store(true);
    });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace drel::supervise
