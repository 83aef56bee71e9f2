#include "sync/schedule/round_due.h"

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

using namespace std::chrono_literals;

const SteadyTime kNow = SteadyTime{} + 100000s;
constexpr std::uint64_t kWall = 1'700'000'000;

// Each row: the schedule's timer and requests, what the runner allows, and the plan.
TEST(PlanRoundWait, WeighsTheTimersAndRequestsAgainstTheRunner) {
  struct Case {
    SteadyTime next_at;
    std::optional<SteadyTime> change_at;
    RoundRequests requests;
    RoundConditions conditions;
    LoopPlan plan;
  };
  const std::vector<Case> cases = {
      // Blocked: even a request waits, an hour at most.
      {kNow, {}, {.manual = true}, {.blocked = true}, {false, kNow + kIdleWake}},
      // Requests go at once, in manual mode and past the backoff.
      {kNow + 60s, {}, {.manual = true}, {.manual_mode = true, .retry_at = kWall + 600}, {true, kNow}},
      {kNow + 60s, {}, {.automatic = true}, {.retry_at = kWall + 600}, {true, kNow}},
      // Manual mode runs no timer.
      {kNow - 1s, {}, {}, {.manual_mode = true}, {false, kNow + kIdleWake}},
      // The timer, or the change round when it comes first.
      {kNow, {}, {}, {}, {true, kNow}},
      {kNow + 60s, {}, {}, {}, {false, kNow + 60s}},
      {kNow + 60s, kNow + 10s, {}, {}, {false, kNow + 10s}},
      {kNow + 60s, kNow - 1s, {}, {}, {true, kNow}},
      // The persisted backoff holds a due timer back; a past one does not.
      {kNow, {}, {}, {.retry_at = kWall + 1200}, {false, kNow + 1200s}},
      {kNow + 1300s, {}, {}, {.retry_at = kWall + 1200}, {false, kNow + 1300s}},
      {kNow, {}, {}, {.retry_at = kWall - 5}, {true, kNow}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RoundSchedule schedule;
    schedule.next_at = cases[i].next_at;
    schedule.change_at = cases[i].change_at;
    schedule.requests = cases[i].requests;
    const LoopPlan plan = plan_round_wait(schedule, cases[i].conditions, kNow, kWall);
    EXPECT_EQ(plan.round_due, cases[i].plan.round_due) << i;
    EXPECT_EQ(plan.deadline, cases[i].plan.deadline) << i;
  }
}

// A retry time centuries ahead still gives a deadline the steady clock can hold, later than
// any timer.
TEST(PlanRoundWait, AFarRetryTimeIsCapped) {
  RoundSchedule schedule;
  schedule.next_at = kNow + 3600s;
  const LoopPlan plan = plan_round_wait(schedule, {.retry_at = UINT64_MAX}, kNow, kWall);
  EXPECT_FALSE(plan.round_due);
  EXPECT_GT(plan.deadline, kNow + 365 * 86400s);
  EXPECT_LT(plan.deadline, kNow + 11 * 365 * 86400s);
}

}  // namespace
}  // namespace drel::sync_service
