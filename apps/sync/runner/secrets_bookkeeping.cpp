/*
 * Keeps the stored secrets and what is derived from them in step. Changes are made to
 * runner.secrets in memory and then written by save_runner_secrets, which also decides what
 * happens to an old blob. The open_backend function only reads the runner and turns settings plus
 * credential into a backend or a text saying what is lacking.
 */
#include "sync/runner/secrets_bookkeeping.h"

#include "drel-utils/log.h"
#include "sync/identity/library_identity.h"
#include "sync/round/library_learning_steps.h"
#include "sync/runner/runner.h"

namespace drel::sync_service {

bool save_runner_secrets(Runner& runner) {
  if (!runner.config.secret_store) return false;
  const auto old = runner.secrets_error ? platform::OldBlob::SetAside : platform::OldBlob::Replace;
  auto saved = save_secrets(runner.secrets, *runner.config.secret_store, old);
  if (!saved) {
    utils::log_sync(saved.error());
    return false;
  }
  // From here on saves replace the blob, as it is now one this runner wrote.
  runner.secrets_error.reset();
  return true;
}

void mark_key_verified(Runner& runner, std::optional<std::string> library) {
  // A confirmation for a library that is no longer the configured one is ignored, as is one
  // without a key to confirm.
  if (!runner.secrets.dek || !library || library != library_id(runner.settings.backend)) return;
  if (runner.secrets.dek_backend_id == library) return;
  runner.secrets.dek_backend_id = std::move(library);
  save_runner_secrets(runner);
}

void forget_key_verification(Runner& runner) {
  // Returning early spares a write when there is nothing to forget.
  if (!runner.secrets.dek_backend_id) return;
  runner.secrets.dek_backend_id.reset();
  save_runner_secrets(runner);
}

void refresh_key_check(Runner& runner) { update_key_check(runner.key_check, runner.settings, runner.secrets); }

sync::BackendOrText open_backend(const Runner& runner, const std::optional<std::string>& override_secret) {
  // The order of the checks decides which text is returned: storage first, then the credential,
  // then the factory.
  const auto& backend = runner.settings.backend;
  if (!backend) return std::unexpected(std::string(kNoBackendText));
  if (backend->is_unknown()) return std::unexpected(std::string(kNewerBackendText));
  const std::optional<std::string>& secret = override_secret ? override_secret : runner.secrets.password;
  if (!secret) return std::unexpected(std::string(kNoCredentialText));
  // Both the pointer and the function it points to can be empty.
  if (!runner.backend_factory || !*runner.backend_factory) return std::unexpected(std::string(kNoBackendText));
  // The factory gets a copy that is wiped as soon as it returns, whether or not it built a
  // backend.
  std::string copy = *secret;
  sync::BackendOrText built = (*runner.backend_factory)(runner.settings, copy);
  platform::wipe(copy);
  return built;
}

std::uint64_t read_learn_last_ok(const Runner& runner, const std::optional<std::string>& library) {
  return library ? learn_last_ok_of(runner.config.state_dir, *library) : 0;
}

}  // namespace drel::sync_service
