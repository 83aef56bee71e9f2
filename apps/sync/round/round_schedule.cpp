/*
 * Computes retry delays from failure counts, words the mass-deletion halt and lifts halts, without
 * a clock or store of its own.
 */
#include "sync/round/round_schedule.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "drel-utils/fill.h"
#include "sync/local/state_file.h"
#include "sync/round/texts.h"

namespace drel::sync_service {

std::uint64_t backoff_delay_secs(std::uint32_t failures, std::uint32_t interval_min) {
  // Failures 0 and 1 both give 30 seconds, 3 gives 120. Limiting the exponent keeps the shift
  // defined for large counts.
  const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  const std::uint64_t doubling = 30ull << exponent;
  const std::uint64_t interval = static_cast<std::uint64_t>(std::max<std::uint32_t>(interval_min, 1)) * 60;
  return std::min({doubling, interval, std::uint64_t{1800}});
}

std::uint64_t learning_backoff_secs(std::uint32_t failures) {
  const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  return std::min<std::uint64_t>(30ull << exponent, 1800);
}

std::string mass_delete_halt_text(const std::string& engine_text) {
  std::vector<std::string> runs;
  std::string run;
  for (char c : engine_text) {
    if (c >= '0' && c <= '9') {
      run.push_back(c);
    } else if (!run.empty()) {
      runs.push_back(std::exchange(run, {}));
    }
  }
  if (!run.empty()) runs.push_back(std::move(run));
  // The first two digit runs fill the text, so "12 of 340" yields 12 and 340; with fewer the
  // engine's words stay.
  if (runs.size() < 2) return engine_text;
  return utils::fill(round_text::kMassDeleteHalt, runs[0], runs[1], round_text::kMassDeletePaused);
}

void lift_halt(SyncState& state) {
  // This halt survives, and its retry time is left alone too.
  if (state.retry.halted && *state.retry.halted == kGroupJoinHaltText) return;
  state.retry.halted.reset();
  state.retry.next_at = 0;
}

}  // namespace drel::sync_service
