#include "sync/schedule/round_schedule.h"

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

using namespace std::chrono_literals;

// What a starting round takes from the requests, and what it leaves for the running round.
TEST(RoundStartTakes, TheRequestsAndClearsTheChangeTimer) {
  struct Case {
    RoundRequests requests;
    RoundStart start;
    bool forced;
    bool running_is_auto;
  };
  const std::vector<Case> cases = {
      {{}, {}, false, false},
      {{.automatic = true}, {}, false, true},
      {{.manual = true}, {.manual = true}, true, false},
      {{.manual = true, .automatic = true}, {.manual = true}, true, false},
      {{.mass_delete_confirmed = true}, {.deletions_confirmed = true}, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RoundSchedule schedule;
    schedule.requests = cases[i].requests;
    schedule.requests.clear_halt = true;
    schedule.change_at = SteadyTime{} + 5s;
    schedule.changed_during_round = true;
    const RoundStart start = take_round_start(schedule);
    EXPECT_EQ(start.manual, cases[i].start.manual) << i;
    EXPECT_EQ(start.deletions_confirmed, cases[i].start.deletions_confirmed) << i;
    EXPECT_EQ(schedule.forced, cases[i].forced) << i;
    EXPECT_EQ(schedule.running_is_auto, cases[i].running_is_auto) << i;
    // Lifting the halt waits for the end of the running round, so it stays asked for.
    EXPECT_TRUE(schedule.requests.clear_halt) << i;
    EXPECT_FALSE(schedule.requests.manual || schedule.requests.automatic || schedule.requests.mass_delete_confirmed)
        << i;
    EXPECT_FALSE(schedule.change_at) << i;
    EXPECT_FALSE(schedule.changed_during_round) << i;
  }
}

TEST(NextDue, TheEarlierOfTheTimerAndTheChange) {
  RoundSchedule schedule;
  schedule.next_at = SteadyTime{} + 60s;
  EXPECT_EQ(next_due(schedule), SteadyTime{} + 60s);
  schedule.change_at = SteadyTime{} + 10s;
  EXPECT_EQ(next_due(schedule), SteadyTime{} + 10s);
  schedule.change_at = SteadyTime{} + 90s;
  EXPECT_EQ(next_due(schedule), SteadyTime{} + 60s);
}

// A confirmed mass deletion rides on a manual round; the halt's lift outlives the round start
// and is taken once; clearing the configuration forgets every request.
TEST(RoundRequests, AskedThroughTheScheduleReachTheRoundStart) {
  RoundSchedule schedule;
  ask_confirmed_deletions(schedule);
  ask_halt_lift(schedule);
  const RoundStart start = take_round_start(schedule);
  EXPECT_TRUE(start.manual);
  EXPECT_TRUE(start.deletions_confirmed);
  EXPECT_TRUE(take_forced(schedule));
  EXPECT_FALSE(take_forced(schedule));
  EXPECT_TRUE(take_halt_lift(schedule));
  EXPECT_FALSE(take_halt_lift(schedule));

  ask_automatic_round(schedule);
  ask_manual_round(schedule);
  ask_halt_lift(schedule);
  drop_requests(schedule);
  const RoundStart after_clear = take_round_start(schedule);
  EXPECT_FALSE(after_clear.manual || after_clear.deletions_confirmed || schedule.running_is_auto);
  EXPECT_FALSE(take_halt_lift(schedule));
}

}  // namespace
}  // namespace drel::sync_service
