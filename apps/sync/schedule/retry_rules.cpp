/*
 * Turns the result of an engine round into changes of the persisted state. A failure takes one of
 * three ways: it waits for a newer program, sets a retry time, or records a halt. A success clears
 * all of that, and lift_halt clears the halt and retry time on request.
 */
#include "sync/schedule/retry_rules.h"

#include <limits>

#include "sync/local/halt.h"
#include "sync/schedule/backoff.h"

namespace drel::sync_service {
namespace {

using ErrorKind = sync::SyncError::Kind;
using StorageKind = sync::StorageError::Kind;

}  // namespace

bool needs_newer_program(const sync::SyncError& e) {
  if (e.kind == ErrorKind::Message) return true;
  if (e.kind == ErrorKind::Storage) return e.storage.kind == StorageKind::Message;
  if (e.kind == ErrorKind::Crypto) return e.crypto.kind == sync::CryptoError::Kind::NewerVersion;
  return false;
}

void record_engine_failure(SyncState& state, const sync::SyncError& e, std::uint64_t now, std::uint32_t interval_min) {
  RetryState& retry = state.retry;
  const bool quota = e.kind == ErrorKind::Storage && e.storage.kind == StorageKind::Quota;
  // An expired quota error still gets the fixed pause below but does not set the mark.
  if (quota && !e.storage.expired) state.quota_hit = true;
  // Stored before the early return, so an error that needs a newer program leaves its text while
  // the count, retry time and halt stay as they were.
  retry.last_error = sync::log_text(e);
  if (needs_newer_program(e)) return;

  // Counted before the delay is computed, so the first failure already passes 1 to the backoff.
  if (retry.failures < std::numeric_limits<std::uint32_t>::max()) retry.failures += 1;
  const bool waits =
      quota || e.kind == ErrorKind::Local || (e.kind == ErrorKind::Storage && e.storage.kind == StorageKind::Transient);
  if (quota) {
    retry.next_at = now + kQuotaPauseSecs;
  } else if (waits) {
    // Never longer than the round interval, so a short interval is not overtaken by its backoff.
    retry.next_at = now + backoff_delay_secs(retry.failures, interval_min);
  } else if (!retry.halted || e.kind != ErrorKind::Halted) {
    // A halt the driver raised again from the state keeps its kind.
    retry.halted = halt_for(e);
  }
}

void record_engine_success(SyncState& state, const sync::RoundOptions& options, const sync::RoundOutcome& outcome) {
  state.retry.halted.reset();
  state.retry.last_error.reset();
  state.retry.next_at = 0;
  state.retry.failures = 0;
  // A note or an inactive account keeps the mark as it was, even though the retry fields are
  // cleared.
  if (!options.account_not_active && !outcome.note) state.quota_hit = false;
}

void lift_halt(SyncState& state) {
  // Returns before the retry time is reset too, so this halt leaves the state untouched.
  if (state.retry.halted && state.retry.halted->kind == Halt::Kind::GroupJoinUnfinished) return;
  state.retry.halted.reset();
  state.retry.next_at = 0;
}

}  // namespace drel::sync_service
