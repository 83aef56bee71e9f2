#include "drel-sync/net/login/app_callback.h"

#include <optional>
#include <variant>

#include "drel-platform/secret_buffer.h"
#include "drel-sync/net/login/callback_target.h"
#include "drel-sync/net/login/login_account.h"
#include "drel-sync/net/login/oauth_client.h"

namespace drel::sync {
namespace {

// What ends the wait: a code to exchange, or the login's error.
std::variant<CallbackCode, LoginError> wait_for_redirect(utils::Receiver<std::string>& callbacks,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         std::string_view state) {
  for (;;) {
    auto received = callbacks.recv_until(deadline);
    if (std::holds_alternative<utils::RecvTimeout>(received)) return LoginError::of(LoginError::Kind::TimedOut);
    if (std::holds_alternative<utils::RecvDisconnected>(received)) return LoginError::of(LoginError::Kind::Cancelled);
    std::string& url = std::get<std::string>(received);
    CallbackOutcome outcome = parse_callback_target(url, state);
    platform::wipe(url);
    if (auto* code = std::get_if<CallbackCode>(&outcome)) return std::move(*code);
    if (auto* denied = std::get_if<CallbackDenied>(&outcome)) return std::move(denied->error);
    // The app hands over what it received; a wrong state here can only be a forged or stale
    // redirect, and the user is told rather than left waiting.
    if (std::holds_alternative<StateMismatch>(outcome)) return state_mismatch_error();
  }
}

}  // namespace

AppCallbackJob::~AppCallbackJob() {
  platform::wipe(state);
  platform::wipe(code_verifier);
}

LoginOutcome await_app_callback(AppCallbackJob job) {
  std::optional<std::variant<CallbackCode, LoginError>> end;
  {
    // Dropped as soon as the wait ends, so a later hand-over learns that this login is over.
    utils::Receiver<std::string> callbacks = std::move(job.callbacks);
    end = wait_for_redirect(callbacks, job.deadline, job.state);
    // Redirects handed over after the one that ended the wait still carry codes.
    for (std::string& late : callbacks.close()) platform::wipe(late);
  }
  if (auto* error = std::get_if<LoginError>(&*end)) return std::unexpected(std::move(*error));
  LoginTransport& transport = *job.transport;
  auto grant = exchange_code(job.token_endpoint, std::get<CallbackCode>(*end).code, app_redirect_uri(),
                             job.code_verifier, transport);
  if (!grant) return std::unexpected(std::move(grant.error()));
  return finish_with_account_check(job.service_base_url, std::move(*grant), transport);
}

}  // namespace drel::sync
