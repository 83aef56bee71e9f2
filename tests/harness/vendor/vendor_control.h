#pragma once
// Drives the vendor service's test double (tests/harness/node/vendor_service.js): starts it in
// front of its own S3 server, registers accounts (each token gets an empty space), replaces its
// script of scripted replies and knobs, and reads the requests it saw and refused.
#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "drel-sync/net/official/official_backend.h"
#include "servers/servers.h"

namespace drel::test_vendor {

class VendorService {
 public:
  // Starts an S3 server and the service in front of it.
  static std::expected<std::unique_ptr<VendorService>, std::string> start();
  // Uses a service and S3 server started elsewhere (`s3_port` for transfer counts only).
  VendorService(int service_port, int s3_port);

  std::string base_url() const;
  int s3_port() const { return s3_port_; }
  // A new token with an empty space; `account` may set "quota", "state", "expires_at",
  // "purge_at", "manage_url".
  std::string new_account(const nlohmann::json& account = nlohmann::json::object());
  // {"rules": [...], "knobs": {...}}: see vendor_service.js.
  void script(const nlohmann::json& script);
  // Empties the request log and the script.
  void reset();
  // {"requests": [{"method","path","query","items"?}], "violations": [...], "levels": ...}
  nlohmann::json log(const std::string& token = "");

  // The authorization server: merges its settings ("user", "authorize", "device", "interval",
  // "expires_in"; see vendor_oauth.js), changes a device code's state, and reads its log
  // {"requests", "revoked", "issued"}.
  void oauth(const nlohmann::json& settings);
  void device_code_state(const std::string& user_code, const std::string& state);
  nlohmann::json oauth_log();
  // Opens an authorize URL as the vendor's app would and gives the URL it is redirected to.
  std::string redirect_of(const std::string& authorize_url);

  // A backend on `token`, its sleeps recorded instead of slept when `slept` is given.
  std::unique_ptr<sync::OfficialBackend> backend(const std::string& token, const platform::Clock* clock = nullptr,
                                                 std::shared_ptr<std::vector<int>> slept = nullptr);

 private:
  nlohmann::json call(const std::string& path, const nlohmann::json& body);

  std::unique_ptr<test_servers::ServerProcess> s3_;
  std::unique_ptr<test_servers::ServerProcess> service_;
  int service_port_ = 0;
  int s3_port_ = 0;
  sync::HttpAgentHandle agent_;
  std::atomic<int> accounts_{0};
};

}  // namespace drel::test_vendor
