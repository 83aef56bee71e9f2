#pragma once
// Time rules after a round attempt that the main loop and the dispatcher share.
#include <cstdint>
#include <string>

namespace drel::sync_service {

struct Runner;
struct SyncState;

inline constexpr std::string_view kGroupJoinHaltText = "加入设备组未完成，请重试";

// Seconds to wait after failures: min(30 × 2^min(max(f−1,0),16), max(m,1) × 60, 1800).
std::uint64_t backoff_delay_secs(std::uint32_t failures, std::uint32_t interval_min);

// Lifts a halt (not the unfinished group join, which only the group commands lift) and the
// persisted retry time.
void lift_halt(SyncState& state);

// A round could not start: logged, rescheduled after the backoff, recorded as the last round;
// the state is saved and the status published.
void fail_round_start(Runner& runner, const std::string& text);

}  // namespace drel::sync_service
