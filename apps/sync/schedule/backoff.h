#pragma once
// How long rounds and learning-data attempts wait after failures, in seconds.
#include <cstdint>

namespace drel::sync_service {

// Seconds between automatic rounds: the interval in minutes, at least one.
std::uint64_t round_interval_secs(std::uint32_t interval_min);

// Seconds to wait after failures: min(30 × 2^min(max(f−1,0),16), max(m,1) × 60, 1800).
std::uint64_t backoff_delay_secs(std::uint32_t failures, std::uint32_t interval_min);

// Seconds until the next learning-data attempt after `failures` failed ones in a row:
// min(30 × 2^min(f−1,16), 1800).
std::uint64_t learning_backoff_secs(std::uint32_t failures);

// A full store is not asked again for half an hour, whatever the failure count.
inline constexpr std::uint64_t kQuotaPauseSecs = 1800;

}  // namespace drel::sync_service
