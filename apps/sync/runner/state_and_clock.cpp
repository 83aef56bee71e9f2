/*
 * Puts clock readings before 1970 at 0, because a negative value cast to unsigned would become a
 * huge time, and makes save_sync_state write nothing while either block on saving is set.
 */
#include "sync/runner/state_and_clock.h"

#include "sync/runner/runner.h"

namespace drel::sync_service {

std::uint64_t wall_secs(const Runner& runner) {
  const std::int64_t secs = runner.config.clock->unix_seconds();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void save_sync_state(const Runner& runner) {
  if (runner.state_save_blocked || runner.state_read_failed) return;
  write_sync_state(runner.config.state_dir, runner.sync_state);
}

}  // namespace drel::sync_service
