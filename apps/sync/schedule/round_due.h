#pragma once
// Whether a round is due now, and otherwise how long the main loop may wait for events: the
// schedule's timers and requests, weighed against what the runner allows.
#include <chrono>
#include <cstdint>

#include "sync/schedule/round_schedule.h"

namespace drel::sync_service {

// With no round in sight the loop still wakes this often.
inline constexpr std::chrono::seconds kIdleWake{3600};

// What outside the schedule decides whether a round may run, read from the runner.
struct RoundConditions {
  bool blocked = false;        // nothing lets a round start now, requests included
  bool manual_mode = false;    // rounds run only when asked for
  std::uint64_t retry_at = 0;  // the persisted backoff's end, Unix seconds
};

struct LoopPlan {
  bool round_due = false;
  SteadyTime deadline{};  // when not due: wait for events until then
};

// Requests start at once, past the timer and the backoff; otherwise the round waits for the
// later of its timer and the backoff's end. `wall_secs` is the wall clock in Unix seconds.
LoopPlan plan_round_wait(const RoundSchedule& schedule, const RoundConditions& conditions, SteadyTime now,
                         std::uint64_t wall_secs);

}  // namespace drel::sync_service
