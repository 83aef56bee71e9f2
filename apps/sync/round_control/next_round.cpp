/*
 * Sets the next round's time when no finished round does: after the backoff if a round could not
 * start, or after the request delay when one is wanted soon.
 */
#include "sync/round_control/next_round.h"

#include <chrono>

#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/round_control/texts.h"
#include "sync/runner/runner.h"
#include "sync/runner/state_and_clock.h"
#include "sync/runner/status.h"
#include "sync/schedule/backoff.h"
#include "sync/schedule/retry_rules.h"

namespace drel::sync_service {

void fail_round_start(Runner& runner, const std::string& text) {
  utils::log_sync(utils::fill(schedule_text::kRoundFailed, text));
  // The failure count is read, not raised: with 2 failures and a 15-minute interval the wait is
  // min(60, 900, 1800) = 60 seconds.
  const auto delay = backoff_delay_secs(runner.sync_state.retry.failures, runner.settings.interval_min);
  set_next_round(runner.schedule, runner.config.clock->now_steady() + std::chrono::seconds(delay));
  // Set before the save and the publishing, so that both see this error.
  runner.sync_state.retry.last_error = text;
  record_finished_round(runner.rounds, {.ok = false, .error = text, .forced = take_forced(runner.schedule)});
  save_sync_state(runner);
  publish_status(runner);
}

void schedule_round_soon(Runner& runner) {
  set_next_round(runner.schedule, runner.config.clock->now_steady() + runner.config.request_delay);
}

void resume_and_schedule_round(Runner& runner) {
  lift_halt(runner.sync_state);
  save_sync_state(runner);
  schedule_round_soon(runner);
}

}  // namespace drel::sync_service
