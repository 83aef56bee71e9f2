#include "sync/schedule/round_due.h"

#include <algorithm>

namespace drel::sync_service {
namespace {

// A persisted retry time further ahead than this is treated as this far (a steady-clock
// deadline cannot hold centuries); it is still later than any next-round time.
constexpr std::uint64_t kMaxRetryWaitSecs = 10ull * 365 * 86400;

}  // namespace

LoopPlan plan_round_wait(const RoundSchedule& schedule, const RoundConditions& conditions, SteadyTime now,
                         std::uint64_t wall_secs) {
  if (conditions.blocked) return {false, now + kIdleWake};
  if (schedule.requests.manual || schedule.requests.automatic) return {true, now};
  if (conditions.manual_mode) return {false, now + kIdleWake};
  SteadyTime deadline = next_due(schedule);
  const std::uint64_t retry_at = conditions.retry_at;
  const std::uint64_t remaining = std::min(retry_at > wall_secs ? retry_at - wall_secs : 0, kMaxRetryWaitSecs);
  deadline = std::max(deadline, now + std::chrono::seconds(remaining));
  if (deadline <= now) return {true, now};
  return {false, deadline};
}

}  // namespace drel::sync_service
