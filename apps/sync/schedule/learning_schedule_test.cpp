/*
 * Exercises the learning schedule with plain numbers for time, so no clock is involved. A table
 * checks when an attempt is due; the other tests follow one schedule through failures, success,
 * restart and a forgotten success, reading its fields after the steps.
 */
#include "sync/schedule/learning_schedule.h"

#include <limits>

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

constexpr std::uint64_t kT = 1'700'000'000;

TEST(LearningDue, HalfAnHourAfterTheLastSuccessAndAfterTheBackoff) {
  struct Case {
    LearningSchedule schedule;
    bool due;
  };
  // Both limits are inclusive: exactly 1800 seconds after the success is due and 1799 is not, and
  // a backoff ending at kT no longer blocks at kT.
  const std::vector<Case> cases = {
      {{}, true},
      {{.last_ok = kT - 1799}, false},
      {{.last_ok = kT - 1800}, true},
      {{.last_ok = kT - 1800, .failures = 1, .not_before = kT + 1}, false},
      {{.last_ok = kT - 1800, .failures = 1, .not_before = kT}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(learning_due(cases[i].schedule, kT), cases[i].due) << i;
}

// Failures back off ever longer (capped, and never past the end of time); a success or a
// restart ends the backoff.
TEST(LearningSchedule, FailuresBackOffUntilASuccessOrARestart) {
  LearningSchedule schedule{.last_ok = 5};
  EXPECT_EQ(note_learning_failed(schedule, kT), 30u);
  // The second failure comes at the same time and replaces the first backoff, so it ends at kT +
  // 60, not kT + 90.
  EXPECT_EQ(note_learning_failed(schedule, kT), 60u);
  EXPECT_EQ(schedule.failures, 2u);
  EXPECT_EQ(schedule.not_before, kT + 60);
  EXPECT_EQ(schedule.last_ok, 5u);
  EXPECT_FALSE(learning_due(schedule, kT + 59));

  // A copy is restarted so that the failed schedule is still there for the success below.
  LearningSchedule restarted = schedule;
  restart_learning(restarted, 42);
  EXPECT_EQ(restarted.last_ok, 42u);
  EXPECT_EQ(restarted.failures, 0u);
  EXPECT_EQ(restarted.not_before, 0u);

  note_learning_succeeded(schedule, kT + 60);
  EXPECT_EQ(schedule.last_ok, kT + 60);
  EXPECT_EQ(schedule.failures, 0u);
  EXPECT_EQ(schedule.not_before, 0u);

  // Both limits at once: the count stays at its maximum, and 1800 seconds added to a time 10 below
  // the maximum is held at the maximum.
  LearningSchedule late{.failures = std::numeric_limits<std::uint32_t>::max()};
  EXPECT_EQ(note_learning_failed(late, std::numeric_limits<std::uint64_t>::max() - 10), 1800u);
  EXPECT_EQ(late.failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(late.not_before, std::numeric_limits<std::uint64_t>::max());
}

// Forgetting the success keeps the backoff: the learning data come along once it ends.
TEST(LearningSchedule, AForgottenSuccessKeepsTheBackoff) {
  LearningSchedule schedule{.last_ok = kT, .failures = 2, .not_before = kT + 60};
  forget_learning_success(schedule);
  EXPECT_EQ(schedule.last_ok, 0u);
  EXPECT_FALSE(learning_due(schedule, kT + 59));
  EXPECT_TRUE(learning_due(schedule, kT + 60));
}

}  // namespace
}  // namespace drel::sync_service
