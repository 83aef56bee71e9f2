#include "sync/round/round_driver.h"

#include <fmt/format.h>

#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/engine/round.h"
#include "drel-sync/errors/storage_error.h"
#include "drel-sync/net/official/account_check.h"
#include "drel-utils/log.h"
#include "sync/local/halt.h"
#include "sync/local/own_state_files.h"
#include "sync/round/learning_gate.h"
#include "sync/round/optional_parts.h"
#include "sync/round/outcome_paths.h"
#include "sync/round/texts.h"
#include "sync/schedule/retry_rules.h"
#include "sync/storage/backend_factory.h"

namespace drel::sync_service {
namespace {

// The engine works on the job's own maps and hands them back (take_engine_state), so a round
// holds no second copy of them.
sync::RoundState engine_state_of(SyncState& s) {
  return {s.device,
          s.lamport,
          s.gen,
          std::move(s.last_nonce),
          std::move(s.files),
          std::move(s.remote_cache),
          std::move(s.published_digest),
          std::move(s.pending)};
}

void take_engine_state(SyncState& s, sync::RoundState&& r) {
  s.lamport = r.lamport;
  s.gen = r.gen;
  s.last_nonce = std::move(r.last_nonce);
  s.files = std::move(r.files);
  s.remote_cache = std::move(r.remote_cache);
  s.published_digest = std::move(r.published_digest);
  s.pending = std::move(r.pending);
}

sync::LocalNamespace namespace_of(const sync::RoundOptions& options) {
  return {options.group, options.mobile ? sync::DeviceKind::Mobile : sync::DeviceKind::Desktop};
}

// The engine round, or the halt or backoff that keeps it from running.
sync::SyncResult<sync::RoundOutcome> engine_round(RoundJob& job, sync::StorageBackend& backend) {
  const RetryState& retry = job.state.retry;
  if (retry.halted) return std::unexpected(sync::SyncError::halted(halt_text(*retry.halted)));
  if (!job.options.forced && job.options.now < retry.next_at) {
    sync::RoundOutcome skipped;
    skipped.skipped = true;
    return skipped;
  }
  sync::RoundState state = engine_state_of(job.state);
  const std::optional<sync::OwnPublicationMemo> own_before =
      job.own_publication ? *job.own_publication : std::optional<sync::OwnPublicationMemo>();
  // Confirmed before the round, while the saved map is all the process holds.
  if (job.own_publication && job.confirm_own_publication) {
    sync::confirm_own_publication(backend, job.key, state, *job.own_publication);
  }
  sync::RoundEnvironment environment;
  environment.clock = job.clock;
  environment.spill_folder = job.spill_folder;
  environment.own_publication = job.own_publication.get();
  // Beside the state it stands in for when the service dies before saving that state.
  std::optional<sync::FileApplyJournal> journal;
  std::optional<sync::FileUnfinishedPuts> unfinished_puts;
  std::optional<sync::CollectionMemo> memo;
  std::optional<sync::FileBaseCacheFolder> bases_folder;
  std::optional<sync::BaseCache> bases;
  if (!job.spill_folder.empty()) {
    bases_folder.emplace(job.spill_folder / kMergeBasesFolder);
    bases.emplace(*bases_folder);
    environment.base_cache = &*bases;
    journal.emplace(job.spill_folder / kApplyRecordFile);
    environment.journal = &*journal;
    unfinished_puts.emplace(job.spill_folder / kUnfinishedPutsFile);
    environment.unfinished_puts = &*unfinished_puts;
    memo = sync::read_collection_memo(job.spill_folder / kCollectionMemoFile);
    environment.collection_memo = &memo;
  }
  const std::optional<sync::CollectionMemo> memo_before = memo;
  auto outcome =
      sync::sync_round(backend, namespace_of(job.options), *job.store, state, job.key, job.options, environment);
  // A memo that is not written only costs the next round a complete collection.
  if (memo && memo != memo_before) (void)sync::write_collection_memo(job.spill_folder / kCollectionMemoFile, *memo);
  // Nor does one of the own publication: the next process confirms it again.
  if (job.own_publication && !job.spill_folder.empty() && *job.own_publication != own_before) {
    (void)sync::write_own_publication_memo(job.spill_folder / kOwnPublicationFile, *job.own_publication);
  }
  // "pending" changes as soon as uploads begin, so a failed round keeps it too.
  take_engine_state(job.state, std::move(state));
  return outcome;
}

bool cancelled(const RoundJob& job) { return job.cancel->load(std::memory_order_acquire); }

}  // namespace

RoundResult drive_round(RoundJob& job) {
  RoundResult result;
  result.library_id = job.library_id;
  result.round_time = job.now;
  result.failures_at_start = job.failures_at_start;
  result.written_snapshot = job.written_snapshot;

  auto finish = [&]() -> RoundResult {
    if (job.list_conflicts) result.conflict_copies = job.list_conflicts();
    result.state = std::move(job.state);
    return std::move(result);
  };

  sync::BackendOrText built = std::unexpected(std::string(kNoBackendText));
  if (job.backend_factory && *job.backend_factory)
    built = (*job.backend_factory)(job.settings, job.secret.value_or(""));
  if (!built) {
    result.outcome = RoundNotStarted{built.error()};
    return finish();
  }
  sync::StorageBackend& backend = **built;

  const sync::AccountCheck check = sync::check_account(backend, job.state.quota_hit);
  if (check.failure && check.failure->kind != sync::StorageError::Kind::Cancelled)
    utils::log_sync(sync::account_check_failed_text(*check.failure));
  result.account = check.account;
  job.options.account_not_active = check.account_not_active;
  job.options.urgent_gc = check.urgent_gc;

  const bool learning_prepared = job.learning && prepare_learning(job, backend, result.learning);

  auto engine = engine_round(job, backend);
  if (!engine && engine.error().cancelled()) {
    // A stop is no failure: the retry state stays as it was.
    result.outcome = RoundStopped{};
    return finish();
  }
  if (!engine) {
    record_engine_failure(job.state, engine.error(), job.now, job.settings.interval_min);
    result.outcome = RoundFailed{std::move(engine.error())};
    return finish();
  }
  sync::RoundOutcome outcome = std::move(*engine);
  const bool engine_ran = !outcome.skipped;
  if (engine_ran) {
    record_engine_success(job.state, job.options, outcome);
    keys_to_local_paths(outcome, namespace_of(job.options));
  }
  const bool receive_only = outcome.note.has_value();
  result.outcome = std::move(outcome);
  if (!engine_ran) return finish();

  OptionalParts parts{job, backend, result};
  if (job.key_check_token && !job.options.account_not_active && !cancelled(job) && !receive_only) {
    result.format_level = FormatLevelStep{*job.key_check_token, check_format_level(parts)};
  }
  if (learning_prepared && !cancelled(job)) run_learning_round(parts);
  if (!job.options.account_not_active) {
    remove_retired_ids(parts);
    write_own_device_record(parts);
  }
  if (job.refresh_account && !job.options.account_not_active && !cancelled(job)) {
    auto account = backend.account_usage();
    if (!account) {
      utils::log_sync(sync::account_check_failed_text(account.error()));
    } else if (*account) {
      result.account = std::move(*account);
    }
  }
  if (job.usage_library && !cancelled(job)) account_usage_of_store(parts);
  return finish();
}

void run_sync_round(RoundJob job) {
  auto result = std::make_shared<RoundResult>(drive_round(job));
  EventSender events = job.events;
  // What the round worked with goes before the main thread, done with the result, hands the
  // round's pages back.
  { const RoundJob spent = std::move(job); }
  // The main loop may already be gone; its absence needs nothing more.
  (void)events.send(RoundDone{std::move(result)});
}

}  // namespace drel::sync_service
