/*
 * Tracks a success time and a failure backoff, and learning_due needs both waits to be over. A
 * failure lengthens the backoff and leaves the success time alone, while a success or restart
 * replaces the whole schedule.
 */
#include "sync/schedule/learning_schedule.h"

#include <limits>

#include "sync/schedule/backoff.h"

namespace drel::sync_service {
namespace {

constexpr std::uint64_t kLearningEverySecs = 1800;

}  // namespace

void restart_learning(LearningSchedule& schedule, std::uint64_t last_ok) {
  schedule = LearningSchedule{.last_ok = last_ok};
}

void forget_learning_success(LearningSchedule& schedule) { schedule.last_ok = 0; }

void note_learning_succeeded(LearningSchedule& schedule, std::uint64_t round_time) {
  restart_learning(schedule, round_time);
}

std::uint64_t note_learning_failed(LearningSchedule& schedule, std::uint64_t round_time) {
  // Saturates, since wrapping to 0 would drop the delay back to 30 seconds.
  if (schedule.failures < std::numeric_limits<std::uint32_t>::max()) schedule.failures += 1;
  const std::uint64_t delay = learning_backoff_secs(schedule.failures);
  // Comparing before adding avoids unsigned wraparound, which would put the backoff's end in the
  // past.
  schedule.not_before = round_time > std::numeric_limits<std::uint64_t>::max() - delay
                            ? std::numeric_limits<std::uint64_t>::max()
                            : round_time + delay;
  return delay;
}

bool learning_due(const LearningSchedule& schedule, std::uint64_t round_time) {
  return round_time >= schedule.last_ok + kLearningEverySecs && round_time >= schedule.not_before;
}

}  // namespace drel::sync_service
