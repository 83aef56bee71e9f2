/*
 * Keeps the key text in the runner's secrets, its saved copy and the key check derived from it in
 * step. store_sync_key returns the previous text, which the caller keeps for key_changed and, if a
 * later step fails, for restore_previous_key. reset_after_key_change then restarts learning and
 * syncing under the stored key.
 */
#include "sync/commands/key_storage.h"

#include "drel-sync/crypto/key_text.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/commands/texts.h"
#include "sync/identity/library_identity.h"
#include "sync/round_control/next_round.h"
#include "sync/runner/device_publication.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/state_and_clock.h"
#include "sync/schedule/retry_rules.h"

namespace drel::sync_service {

std::expected<void, std::string> save_secrets_now(Runner& runner) {
  if (!runner.config.secret_store) {
    return std::unexpected(utils::fill(kSecretsWriteFailedText, "no secret store"));
  }
  // While the blob read at start was unusable it is kept aside, never overwritten.
  const auto old = runner.secrets_error ? platform::OldBlob::SetAside : platform::OldBlob::Replace;
  auto saved = save_secrets(runner.secrets, *runner.config.secret_store, old);
  if (!saved) return std::unexpected(saved.error());
  // With the error cleared, the next save replaces the blob instead of setting it aside again.
  runner.secrets_error.reset();
  return {};
}

void forget_checked_key(Runner& runner) { forget_format_check(runner.format_check); }

std::expected<std::optional<std::string>, std::string> store_sync_key(Runner& runner, const sync::SecretKey& key) {
  std::optional<std::string> previous = runner.secrets.dek;
  runner.secrets.dek = sync::key_to_base64(key);
  // The key check is kept rather than worked out at each use, so every assignment to the key,
  // including the rollback below, needs a refresh after it.
  refresh_key_check(runner);
  if (auto saved = save_secrets_now(runner); !saved) {
    runner.secrets.dek = std::move(previous);
    refresh_key_check(runner);
    return std::unexpected(saved.error());
  }
  forget_checked_key(runner);
  return previous;
}

void restore_previous_key(Runner& runner, std::optional<std::string> previous) {
  // An empty optional removes the key again, for a device that had none before.
  runner.secrets.dek = std::move(previous);
  refresh_key_check(runner);
  if (auto saved = save_secrets_now(runner); !saved) {
    utils::log_sync(utils::fill(command_text::kLogKeyRollbackFailed, saved.error()));
    return;
  }
  forget_checked_key(runner);
}

bool key_changed(const std::optional<std::string>& previous, const sync::SecretKey& key) {
  return !previous || *previous != sync::key_to_base64(key);
}

void reset_after_key_change(Runner& runner, bool reset, bool identity_confirmed) {
  if (reset) {
    // Only the device id and its source carry over; the rest of the state starts new, with the
    // confirmation flag given by the caller.
    SyncState fresh = new_sync_state(runner.sync_state.device, runner.sync_state.id_source);
    fresh.identity_confirmed = identity_confirmed;
    runner.sync_state = std::move(fresh);
    runner.published_device_info.reset();
    runner.removed_with_data.clear();
  }
  mark_key_verified(runner, library_id(runner.settings.backend));
  // Reads the kept token, so the key check must already have been refreshed for the new key, as
  // store_sync_key does.
  restart_learning(runner.learning, read_learn_last_ok(runner, runner.key_check.token));
  lift_halt(runner.sync_state);
  save_sync_state(runner);
  schedule_round_soon(runner);
  publish_device_info(runner);
}

}  // namespace drel::sync_service
