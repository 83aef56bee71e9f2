#pragma once
// Device-code polling (RFC 8628): after the device authorization request the login thread
// asks the token endpoint at intervals whether the user has confirmed the code elsewhere.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "drel-sync/net/login/login_cancel.h"
#include "drel-sync/net/login/login_outcome.h"
#include "drel-sync/net/login/login_transport.h"

namespace drel::sync {

// Sleeps between polls; true when the login was cancelled meanwhile.
using PollWait = std::function<bool(LoginCancel& cancel, std::chrono::seconds wait)>;

struct DevicePollJob {
  std::string token_endpoint;
  std::string device_code;
  std::uint64_t interval = 5;  // seconds, from the DeviceCodeGrant
  std::uint64_t expires_in = 0;
  std::string service_base_url;  // account check and revocation
  std::shared_ptr<LoginCancel> cancel;
  // Empty: sleep on the cancel signal. Tests pass their own to count the waits.
  PollWait wait;
  LoginTransport* transport = &system_login_transport();

  DevicePollJob() = default;
  DevicePollJob(DevicePollJob&&) noexcept = default;
  DevicePollJob& operator=(DevicePollJob&&) noexcept = default;
  ~DevicePollJob();  // wipes the device code
};

// Waits first, then polls: "authorization_pending" keeps the wait, "slow_down" adds 5 s,
// server errors and network failures double it up to 60 s. Ends with the account-checked
// token, the mapped error, ExpiredToken once the waits reach "expires_in", or Cancelled.
LoginOutcome poll_device_token(DevicePollJob job);

}  // namespace drel::sync
