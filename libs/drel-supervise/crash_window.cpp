/*
 * Turns recent exits into a restart delay, or none once too many fall within the window; a trip
 * then holds until reset.
 */
#include "drel-supervise/crash_window.h"

#include <algorithm>

namespace drel::supervise {
namespace {

CrashWindow::Duration age(CrashWindow::Clock::time_point from, CrashWindow::Clock::time_point now) {
  if (now < from) return CrashWindow::Duration::zero();
  return std::chrono::duration_cast<CrashWindow::Duration>(now - from);
}

}  // namespace

std::optional<CrashWindow::Duration> CrashWindow::record_exit(Clock::time_point now) {
  if (tripped_) return std::nullopt;
  if (run_started_ && age(*run_started_, now) >= kWindow) exits_.clear();
  while (!exits_.empty() && age(exits_.front(), now) >= kWindow) exits_.pop_front();
  std::size_t earlier = exits_.size();
  exits_.push_back(now);
  if (earlier + 1 >= kMaxExits) {
    tripped_ = true;
    return std::nullopt;
  }
  // Here earlier is 0 or 1, as a third exit trips above: 1000 ms << 0, then 1000 ms << 1 = 2000
  // ms.
  return kBaseDelay * (1LL << std::min<std::size_t>(earlier, 16));
}

}  // namespace drel::supervise
