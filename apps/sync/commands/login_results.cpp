// What the runner makes of a login flow's result: a stale or refused token is revoked, an
// accepted one becomes the stored credential of the configured vendor account or waits,
// parked, for settings that select its account.
#include "sync/commands/login_results.h"

#include "drel-sync/errors/login_error.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/login/login_texts.h"
#include "sync/round_control/next_round.h"
#include "sync/runner/login_helpers.h"
#include "sync/runner/runner.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/token_revocation.h"

namespace drel::sync_service {
namespace {

// The configured vendor account id, when the settings select the vendor service with one.
const std::string* configured_account(const Runner& runner) {
  const ipc::OfficialBackend* official = runner.settings.backend ? runner.settings.backend->official() : nullptr;
  if (official == nullptr || official->account_id.empty()) return nullptr;
  return &official->account_id;
}

bool belongs_elsewhere(const Runner& runner, const LoginJob& job, const std::string& account_id) {
  if (job.expected_account && *job.expected_account != account_id) return true;
  const std::string* configured = configured_account(runner);
  return configured != nullptr && *configured != account_id;
}

}  // namespace

void on_login_done(Runner& runner, const LoginDone& done) {
  if (!done.outcome) return;
  LoginOutcome& outcome = *done.outcome;
  // A login that was cancelled or replaced: its token is nobody's.
  if (!runner.login.job || runner.login.job->id != outcome.id) {
    if (outcome.result) spawn_revoke_thread(runner, std::move(outcome.result->access_token));
    return;
  }
  LoginJob job = std::move(*runner.login.job);
  runner.login.job.reset();
  const std::string method = runner.login.status ? runner.login.status->method : std::string();

  if (!outcome.result) {
    log_login_failure(runner, method, sync::user_text(outcome.result.error()));
    drop_login_job(std::move(job));
    return;
  }
  sync::LoginSuccess& success = *outcome.result;
  if (belongs_elsewhere(runner, job, success.account_id)) {
    spawn_revoke_thread(runner, std::move(success.access_token));
    log_login_failure(runner, method, sync::user_text(sync::LoginError::of(sync::LoginError::Kind::OtherAccount)));
    drop_login_job(std::move(job));
    return;
  }

  utils::log_sync(utils::fill(login_text::kLogSignedIn, success.account_id));
  runner.login.status =
      ipc::LoginStatus{outcome.id, "ok", method, "", "", "", 0, success.account_id, success.account, ""};
  // An older parked token is replaced either way.
  revoke_parked_login(runner);
  if (configured_account(runner) != nullptr) {
    store_login_token(runner, std::move(success.access_token));
    if (runner.schedule.running) {
      ask_halt_lift(runner.schedule);
    } else {
      resume_and_schedule_round(runner);
    }
  } else {
    runner.login.parked =
        ParkedLogin{std::move(success.account_id), std::move(success.account), std::move(success.access_token)};
  }
  drop_login_job(std::move(job));
}

}  // namespace drel::sync_service
