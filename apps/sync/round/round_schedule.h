#pragma once
// Time rules after a round attempt, apart from the runner: the backoffs, the halts and the
// text of the mass-deletion halt.
#include <cstdint>
#include <string>
#include <string_view>

namespace drel::sync_service {

struct SyncState;

inline constexpr std::string_view kGroupJoinHaltText = "加入设备组未完成，请重试";

// Seconds to wait after failures: min(30 × 2^min(max(f−1,0),16), max(m,1) × 60, 1800).
std::uint64_t backoff_delay_secs(std::uint32_t failures, std::uint32_t interval_min);

// Seconds until the next learning-data attempt after `failures` failed ones in a row:
// min(30 × 2^min(f−1,16), 1800).
std::uint64_t learning_backoff_secs(std::uint32_t failures);

// The status text of the mass-deletion halt: the engine's counts of files to delete and of
// synced files put into the sentence the user confirms; the engine's text as it is when it
// does not carry both numbers.
std::string mass_delete_halt_text(const std::string& engine_text);

// Lifts a halt (not the unfinished group join, which only the group commands lift) and the
// persisted retry time.
void lift_halt(SyncState& state);

}  // namespace drel::sync_service
