#pragma once
// The in-app login: the vendor's app receives the redirect on its own URI scheme and the
// core hands the URL over ("login_callback"); the login thread waits for it here.
#include <chrono>
#include <memory>
#include <string>

#include "drel-sync/net/login/login_cancel.h"
#include "drel-sync/net/login/login_outcome.h"
#include "drel-sync/net/login/login_transport.h"
#include "drel-utils/channel.h"

namespace drel::sync {

struct AppCallbackJob {
  // The runner keeps the sending side; dropping it cancels the wait.
  utils::Receiver<std::string> callbacks;
  std::chrono::steady_clock::time_point deadline;  // the login's start plus 300 s
  std::string state;
  std::string code_verifier;
  std::string token_endpoint;
  std::string service_base_url;
  std::shared_ptr<LoginCancel> cancel;
  LoginTransport* transport = &system_login_transport();

  explicit AppCallbackJob(utils::Receiver<std::string> callbacks) : callbacks(std::move(callbacks)) {}
  AppCallbackJob(AppCallbackJob&&) noexcept = default;
  AppCallbackJob& operator=(AppCallbackJob&&) noexcept = default;
  ~AppCallbackJob();  // wipes the state and the verifier
};

// Waits for a URL carrying a code or an error. A URL without either is ignored; a wrong
// state ends the login (unlike the loopback server). TimedOut at the deadline, Cancelled
// when the channel's sending side is gone. The receiving side is dropped when it returns.
LoginOutcome await_app_callback(AppCallbackJob job);

}  // namespace drel::sync
