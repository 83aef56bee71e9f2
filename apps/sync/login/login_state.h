#pragma once
// What the runner keeps of vendor-service logins: the running flow and a finished login
// whose account the settings do not select yet.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "drel-sync/net/login/login_cancel.h"
#include "drel-sync/net/login/login_outcome.h"
#include "drel-utils/channel.h"

namespace drel::sync_service {

struct LoginJob {
  std::optional<utils::Sender<std::string>> callback;  // hands a redirect URL to "sync-login"
  std::optional<std::string> expected_account;
  // Shared with the login thread, which sleeps on it.
  std::shared_ptr<sync::LoginCancel> cancel = std::make_shared<sync::LoginCancel>();
  std::uint64_t id = 0;
};

// What "sync-login" reports: its login's id and how the flow ended.
struct LoginOutcome {
  std::uint64_t id = 0;
  sync::LoginOutcome result;
};

struct ParkedLogin {
  std::string account_id;
  std::string account;
  std::string access_token;
};

// Revokes a vendor-service access token against the service's base URL; built by the login
// flows. Runs on the thread "sync-revoke".
using RevokeToken = std::function<void(const std::string& service_url, const std::string& token)>;

}  // namespace drel::sync_service
