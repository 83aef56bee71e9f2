#pragma once
// The main thread's loop: wait for the next event or the next round, dispatch, and stop on
// "shutdown" or when the core link closes.
#include <chrono>
#include <cstdint>

#include "sync/runner/runner.h"
#include "sync/schedule/round_due.h"

namespace drel::sync_service {

inline constexpr std::chrono::milliseconds kStopGrace{2500};

// Whether nothing lets a round start (round or usage running, sync off, no usable backend,
// no storage secret, no key, unconfirmed identity, a halt).
bool round_blocked(const Runner& runner);

// One pass's decision. `wall_secs` is the wall clock in Unix seconds (for the persisted backoff).
LoopPlan plan_loop_pass(const Runner& runner, SteadyTime now, std::uint64_t wall_secs);

// Runs until the stop sequence has run; the caller exits with code 0 afterwards.
void run_main_loop(Runner& runner, EventReceiver& events);

// Cancel, give a running round its grace period, save the state, log the exit line.
void run_stop_sequence(Runner& runner, EventReceiver& events);

}  // namespace drel::sync_service
