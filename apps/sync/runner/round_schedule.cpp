/*
 * Works out the wait before the next attempt, clears a halt, and records an attempt that could not
 * start.
 */
#include "sync/runner/round_schedule.h"

#include <algorithm>
#include <chrono>

#include "drel-utils/log.h"
#include "sync/runner/runner.h"
#include "sync/runner/status.h"

namespace drel::sync_service {

// With a 10-minute interval, 3 failures give 30 << 2 = 120 seconds, while 7 give 1920, cut to the
// interval's 600. With a 60-minute interval the same 7 stop at 1800. Zero failures count as one.
// Capping the exponent at 16 keeps the shift in range, and widening before the multiplication
// keeps a large interval from overflowing.
std::uint64_t backoff_delay_secs(std::uint32_t failures, std::uint32_t interval_min) {
  const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  const std::uint64_t doubling = 30ull << exponent;
  const std::uint64_t interval = static_cast<std::uint64_t>(std::max<std::uint32_t>(interval_min, 1)) * 60;
  return std::min({doubling, interval, std::uint64_t{1800}});
}

void lift_halt(SyncState& state) {
  if (state.retry.halted && *state.retry.halted == kGroupJoinHaltText) return;
  state.retry.halted.reset();
  state.retry.next_at = 0;
}

void fail_round_start(Runner& runner, const std::string& text) {
  utils::log_sync("同步失败: " + text);
  const auto delay = backoff_delay_secs(runner.sync_state.retry.failures, runner.settings.interval_min);
  runner.next_round_at = std::chrono::steady_clock::now() + std::chrono::seconds(delay);
  runner.sync_state.retry.last_error = text;
  runner.round_counter += 1;
  runner.last_round = ipc::LastRound{false, 0, 0, 0, text, runner.forced_round};
  runner.forced_round = false;
  save_sync_state(runner);
  publish_status(runner);
}

}  // namespace drel::sync_service
