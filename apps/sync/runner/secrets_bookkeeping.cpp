#include "sync/runner/secrets_bookkeeping.h"

#include "drel-utils/log.h"
#include "sync/identity/library_identity.h"
#include "sync/round/library_learning_steps.h"
#include "sync/round/round_schedule.h"
#include "sync/runner/device_publication.h"
#include "sync/runner/runner.h"
#include "sync/runner/token_revocation.h"

namespace drel::sync_service {

bool save_runner_secrets(Runner& runner) {
  if (!runner.config.secret_store) return false;
  const auto old = runner.secrets_error ? platform::OldBlob::SetAside : platform::OldBlob::Replace;
  auto saved = save_secrets(runner.secrets, *runner.config.secret_store, old);
  if (!saved) {
    utils::log_sync(saved.error());
    return false;
  }
  runner.secrets_error.reset();
  return true;
}

void mark_key_verified(Runner& runner, std::optional<std::string> library) {
  if (!runner.secrets.dek || !library || library != library_id(runner.settings.backend)) return;
  if (runner.secrets.dek_backend_id == library) return;
  runner.secrets.dek_backend_id = std::move(library);
  save_runner_secrets(runner);
}

void forget_key_verification(Runner& runner) {
  if (!runner.secrets.dek_backend_id) return;
  runner.secrets.dek_backend_id.reset();
  save_runner_secrets(runner);
}

BackendOrText open_backend(const Runner& runner, const std::optional<std::string>& override_secret) {
  const auto& backend = runner.settings.backend;
  if (!backend) return std::unexpected(std::string(kNoBackendText));
  if (backend->is_unknown()) return std::unexpected(std::string(kNewerBackendText));
  const std::optional<std::string>& secret = override_secret ? override_secret : runner.secrets.password;
  if (!secret) return std::unexpected(std::string(kNoCredentialText));
  if (!runner.backend_factory || !*runner.backend_factory) return std::unexpected(std::string(kNoBackendText));
  std::string copy = *secret;
  BackendOrText built = (*runner.backend_factory)(runner.settings, copy);
  platform::wipe(copy);
  return built;
}

void spawn_revoke_thread(const Runner& runner, std::string token) {
  if (auto thread = start_revoke_thread(runner, std::move(token))) thread->detach();
}

std::uint64_t read_learn_last_ok(const Runner& runner, const std::optional<std::string>& library) {
  return library ? learn_last_ok_of(runner.config.state_dir, *library) : 0;
}

void reset_after_key_change(Runner& runner, bool reset, bool identity_confirmed) {
  if (reset) {
    SyncState fresh = new_sync_state(runner.sync_state.device, runner.sync_state.id_source);
    fresh.identity_confirmed = identity_confirmed;
    runner.sync_state = std::move(fresh);
    runner.published_device_info.reset();
    runner.removed_with_data.clear();
  }
  mark_key_verified(runner, library_id(runner.settings.backend));
  runner.learn_last_ok = read_learn_last_ok(runner, key_check_token(runner.settings, runner.secrets));
  runner.learn_failures = 0;
  runner.learn_not_before = 0;
  lift_halt(runner.sync_state);
  save_sync_state(runner);
  runner.next_round_at = runner.config.clock->now_steady() + runner.config.request_delay;
  publish_device_info(runner);
}

}  // namespace drel::sync_service
