#pragma once
// When the learning data go along with a round: half an hour after their last success, and
// not before the backoff of their failures ends. The main thread alone changes it, through
// the operations below.
#include <cstdint>

namespace drel::sync_service {

struct LearningSchedule {
  std::uint64_t last_ok = 0;     // Unix seconds of the last success; 0 for none
  std::uint32_t failures = 0;    // failed attempts in a row
  std::uint64_t not_before = 0;  // Unix seconds the backoff ends
};

// The learning data start over for another library or key, or after their state was
// replaced: `last_ok` is the success recorded with that state (0 for none), without backoff.
void restart_learning(LearningSchedule& schedule, std::uint64_t last_ok);

// The last success no longer counts, so the next round takes the learning data along once
// their backoff allows.
void forget_learning_success(LearningSchedule& schedule);

// A round's learning steps succeeded or failed at `round_time`; a failure returns the seconds
// of backoff it set.
void note_learning_succeeded(LearningSchedule& schedule, std::uint64_t round_time);
std::uint64_t note_learning_failed(LearningSchedule& schedule, std::uint64_t round_time);

// Whether an automatic round at `round_time` is due to take the learning data along.
bool learning_due(const LearningSchedule& schedule, std::uint64_t round_time);

}  // namespace drel::sync_service
