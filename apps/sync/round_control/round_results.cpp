// Applying a round's result on the main thread: the usage report, the new sync state, the
// account status, the learning-data schedule, the written-file map, then the main outcome
// with its schedule and halt; then, once the result is let go and the freed memory handed back,
// the saved state and the published status.
#include "sync/round_control/round_results.h"

#include <limits>

#include "drel-platform/free_memory.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/identity/library_identity.h"
#include "sync/local/halt.h"
#include "sync/round/round_job.h"
#include "sync/round_control/next_round.h"
#include "sync/round_control/texts.h"
#include "sync/round_control/usage_results.h"
#include "sync/runner/device_publication.h"
#include "sync/runner/local_changes.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/state_and_clock.h"
#include "sync/runner/status.h"
#include "sync/schedule/backoff.h"
#include "sync/schedule/retry_rules.h"

namespace drel::sync_service {
namespace {

template <class... Args>
void log(std::string_view pattern, Args&&... args) {
  utils::log_sync(utils::fill(pattern, std::forward<Args>(args)...));
}

std::uint32_t count(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

bool round_synced_local_changes(const Runner& runner, const RoundResult& result) {
  const auto* outcome = std::get_if<sync::RoundOutcome>(&result.outcome);
  return outcome && !outcome->skipped && !runner.schedule.changed_during_round;
}

void log_format_level(Runner& runner, const FormatLevelStep& step) {
  std::visit(
      [&](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, FormatCheckFailed>) {
          log(schedule_text::kFormatCheckFailed, o.text);
        } else if constexpr (std::is_same_v<O, FormatRaised>) {
          log(schedule_text::kFormatRaised, o.level);
        } else if constexpr (std::is_same_v<O, FormatHeldBack>) {
          log(schedule_text::kFormatHeldBack, joined(o.devices));
        } else if constexpr (std::is_same_v<O, FormatRefused>) {
          log(schedule_text::kFormatRefused, o.text);
        }
      },
      step.outcome);
  if (!std::holds_alternative<FormatCheckFailed>(step.outcome)) note_format_checked(runner.format_check, step.token);
}

void set_update_notice(Runner& runner, std::optional<std::string> text) {
  if (!text) {
    runner.update_notice.reset();
    return;
  }
  runner.update_notice = UpdateNotice{runner.key_check.token.value_or(""), std::move(*text)};
}

void apply_learning_outcome(Runner& runner, const LearnOutcome& outcome, std::uint64_t round_time) {
  if (std::holds_alternative<LearnSucceeded>(outcome)) {
    note_learning_succeeded(runner.learning, round_time);
  } else if (const auto* failed = std::get_if<LearnFailed>(&outcome)) {
    const std::uint64_t delay = note_learning_failed(runner.learning, round_time);
    log(schedule_text::kLearningFailed, delay, failed->text);
  }
}

void record_last_round(Runner& runner, ipc::LastRound last) {
  last.forced = take_forced(runner.schedule);
  record_finished_round(runner.rounds, std::move(last));
}

void apply_ran(Runner& runner, const RoundResult& result, const sync::RoundOutcome& outcome, SteadyTime now) {
  const std::uint64_t interval = round_interval_secs(runner.settings.interval_min);
  if (outcome.skipped) {
    utils::log_sync(schedule_text::kRoundSkipped);
    set_next_round(runner.schedule, now + std::chrono::seconds(interval));
    return;
  }
  mark_key_verified(runner, result.library_id);
  for (const std::string& warning : outcome.warnings) log(schedule_text::kWarning, warning);
  runner.sync_state.last_ok = result.round_time;
  runner.sync_state.retry.last_error.reset();
  reset_retry_later(runner.schedule);
  log(schedule_text::kRoundDone, outcome.uploaded.size(), outcome.downloaded.size(), outcome.merged.size(),
      outcome.conflicts.size());
  set_next_round(runner.schedule, now + std::chrono::seconds(interval));
  std::uint32_t copies = 0;
  for (const sync::RoundConflict& conflict : outcome.conflicts) copies += conflict.copy ? 1 : 0;
  record_last_round(runner, {.ok = true,
                             .downloaded = count(outcome.downloaded.size()),
                             .uploaded = count(outcome.uploaded.size()),
                             .conflicts = copies});
}

void apply_failed(Runner& runner, const RoundResult& result, const sync::SyncError& e, SteadyTime now) {
  using Kind = sync::SyncError::Kind;
  const std::uint64_t interval = round_interval_secs(runner.settings.interval_min);
  RetryState& retry = runner.sync_state.retry;
  if ((e.kind == Kind::Crypto && e.crypto.kind == sync::CryptoError::Kind::WrongKey) ||
      e.kind == Kind::NotInitialized) {
    forget_key_verification(runner);
  }

  if (needs_newer_program(e)) {
    std::string text = user_text(e);
    log(schedule_text::kNeedsUpdate, text);
    retry.last_error = text;
    set_next_round(runner.schedule, now + std::chrono::seconds(interval));
    record_last_round(runner, {.ok = false, .error = std::move(text)});
    return;
  }

  if (e.retry_later() && take_retry_later(runner.schedule)) {
    log(schedule_text::kRetryLater, e.text);
    // This attempt is not counted as a failure.
    retry.failures = result.failures_at_start;
    retry.next_at = 0;
    retry.last_error = e.text;
    set_next_round(runner.schedule, now + runner.config.retry_later_delay);
    return;
  }

  std::string text = round_failure_text(e);
  log(schedule_text::kRoundFailed, text);
  retry.last_error = text;
  const bool quota = e.kind == Kind::Storage && e.storage.kind == sync::StorageError::Kind::Quota;
  const std::uint64_t delay =
      quota ? kQuotaPauseSecs : backoff_delay_secs(retry.failures, runner.settings.interval_min);
  set_next_round(runner.schedule, now + std::chrono::seconds(delay));
  record_last_round(runner, {.ok = false, .error = std::move(text)});
}

// Stopped by the user: counted as a finished round, so the tickets given before the stop hold,
// but no failure, no backoff, and the last error and last round stay as they were.
void apply_stopped(Runner& runner, SteadyTime now) {
  utils::log_sync(schedule_text::kRoundStopped);
  (void)take_forced(runner.schedule);
  record_stopped_round(runner.rounds);
  set_next_round(runner.schedule, now + std::chrono::seconds(round_interval_secs(runner.settings.interval_min)));
}

// A map the round built lies among the round's own freed allocations and keeps their pages
// resident long after; a copy made here lays its entries out together, and those pages can go
// back once the round's result is gone too.
void take_files_laid_out_anew(SyncState& state, const sync::SharedFileMap& before) {
  if (state.files.empty() || state.files.shares_with(before)) return;
  state.files = sync::FileMap(state.files.get());
}

// Everything but the save and the publishing, which come once the result is gone; false when
// the round did not start, which fail_round_start has reported.
bool apply_round_result(Runner& runner, RoundResult& result) {
  if (result.usage && result.usage_library) {
    Usage report = std::move(*result.usage);
    report.computed_at = static_cast<std::int64_t>(result.round_time);
    store_usage_cache(runner, *result.usage_library, std::move(report), static_cast<std::int64_t>(result.round_time));
  }
  round_thread_ended(runner.schedule);
  runner.usage.running = false;

  const bool synced = round_synced_local_changes(runner, result);
  const sync::SharedFileMap files_before = runner.sync_state.files;
  runner.sync_state = std::move(result.state);
  take_files_laid_out_anew(runner.sync_state, files_before);
  if (synced) {
    // A change scan still running looked at the folder before this round: its result is stale.
    runner.scan.running = false;
    runner.scan.local_changes.clear();
    runner.scan.changed_during.clear();
    runner.scan.generation += 1;
  } else {
    start_dirty_scan(runner);
  }

  if (result.account)
    update_provider_usage(runner, result.library_id, *result.account, static_cast<std::int64_t>(result.round_time));

  if (result.published_device) runner.published_device_info = std::move(result.published_device);

  if (take_halt_lift(runner.schedule)) {
    lift_halt(runner.sync_state);
  }

  runner.conflict_paths = std::move(result.conflict_copies);
  if (result.removed_devices) runner.removed_with_data = std::move(*result.removed_devices);

  if (result.format_level) log_format_level(runner, *result.format_level);

  if (const auto* failed = std::get_if<RoundFailed>(&result.outcome)) {
    if (needs_newer_program(failed->error)) set_update_notice(runner, user_text(failed->error));
  } else if (const auto* ran = std::get_if<sync::RoundOutcome>(&result.outcome); ran && !ran->skipped) {
    set_update_notice(runner, ran->note);
  }

  const bool stopped = std::holds_alternative<RoundStopped>(result.outcome);
  // What a stopped round's learning part met was most likely the stop itself.
  if (!stopped) apply_learning_outcome(runner, result.learning, result.round_time);
  runner.written_hashes->remove_matching(result.written_snapshot);

  const SteadyTime now = runner.config.clock->now_steady();
  if (const auto* not_started = std::get_if<RoundNotStarted>(&result.outcome)) {
    fail_round_start(runner, not_started->text);
    return false;
  }
  if (const auto* ran = std::get_if<sync::RoundOutcome>(&result.outcome)) {
    apply_ran(runner, result, *ran, now);
  } else if (stopped) {
    apply_stopped(runner, now);
  } else {
    apply_failed(runner, result, std::get<RoundFailed>(result.outcome).error, now);
  }
  return true;
}

}  // namespace

void finish_round(Runner& runner, RoundDone done) {
  if (!done.result) {
    round_thread_ended(runner.schedule);
    runner.usage.running = false;
    return;
  }
  const bool started = apply_round_result(runner, *done.result);
  // The result's texts (an upload's list of every path it sent) were made all through the
  // round, among its passing allocations, and keep their pages resident: the pages go back
  // only once the result and the state it replaced are gone, before the status says the round
  // is over.
  done.result.reset();
  platform::return_free_memory();
  if (!started) return;
  save_sync_state(runner);
  publish_device_info(runner);
  publish_status(runner);
}

}  // namespace drel::sync_service
