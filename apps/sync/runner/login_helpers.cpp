/*
 * Ends a running login and settles where its access token goes: into the stored secrets or to a
 * revocation thread. Each taker first moves the job or parked login out of the runner's state and
 * resets the optional, so a second call finds nothing to do.
 */
#include "sync/runner/login_helpers.h"

#include "drel-platform/secret_buffer.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/identity/library_identity.h"
#include "sync/login/login_texts.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/token_revocation.h"

namespace drel::sync_service {

bool cancel_login(Runner& runner) {
  if (!runner.login.job) return false;
  LoginJob job = std::move(*runner.login.job);
  runner.login.job.reset();
  job.cancel->cancel();
  drop_login_job(std::move(job));
  return true;
}

void revoke_parked_login(Runner& runner) {
  if (!runner.login.parked) return;
  std::string token = std::move(runner.login.parked->access_token);
  // Moving the token out leaves `parked` engaged; only the reset makes it empty.
  runner.login.parked.reset();
  spawn_revoke_thread(runner, std::move(token));
}

void store_login_token(Runner& runner, std::string token) {
  const std::optional<std::string> fingerprint = backend_fingerprint(runner.settings.backend);
  Secrets& secrets = runner.secrets;
  // A different token of the same account would otherwise stay valid at the service.
  if (secrets.backend_id == fingerprint && secrets.password && *secrets.password != token) {
    // Not moved, since the wipe below must still find the old token in its buffer.
    spawn_revoke_thread(runner, *secrets.password);
  }
  if (secrets.password) platform::wipe(*secrets.password);  // its buffer goes back to the heap below
  secrets.password = std::move(token);
  // Set together with the token and before the save: the next call compares this fingerprint to
  // tell whether the stored password belongs to the same account.
  secrets.backend_id = fingerprint;
  save_runner_secrets(runner);
}

void log_login_failure(Runner& runner, const std::string& method, const std::string& text) {
  utils::log_sync(utils::fill(login_text::kLogFailed, text));
  runner.login.status = ipc::LoginStatus{runner.login.counter, "error", method, "", "", "", 0, "", "", text};
}

void drop_login_job(LoginJob job) {
  job.callback.reset();
  job.expected_account.reset();
  job.cancel.reset();
}

}  // namespace drel::sync_service
