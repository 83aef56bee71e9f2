#pragma once
// What the runner keeps of vendor-service logins: the running flow and a finished login
// whose account the settings do not select yet.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "drel-utils/channel.h"

namespace drel::sync_service {

// Shared with the login threads, which wait on the condition.
struct LoginCancel {
  std::mutex mutex;
  std::condition_variable wake;
  bool cancelled = false;
};

struct LoginJob {
  std::optional<utils::Sender<std::string>> callback;  // hands a redirect URL to "sync-login"
  std::optional<std::string> expected_account;
  std::shared_ptr<LoginCancel> cancel = std::make_shared<LoginCancel>();
  std::uint64_t id = 0;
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
