#pragma once
// Time rules after a round attempt, apart from the runner: the backoffs and lifting a halt.
#include <cstdint>
#include <string>
#include <string_view>

namespace drel::sync_service {

struct SyncState;

// Seconds to wait after failures: min(30 × 2^min(max(f−1,0),16), max(m,1) × 60, 1800).
std::uint64_t backoff_delay_secs(std::uint32_t failures, std::uint32_t interval_min);

// Seconds until the next learning-data attempt after `failures` failed ones in a row:
// min(30 × 2^min(f−1,16), 1800).
std::uint64_t learning_backoff_secs(std::uint32_t failures);

// Lifts a halt (not the unfinished group join, which only the group commands lift) and the
// persisted retry time.
void lift_halt(SyncState& state);

}  // namespace drel::sync_service
