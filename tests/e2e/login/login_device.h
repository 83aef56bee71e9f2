#pragma once
// What the login black-box tests share: one vendor-service double for the program (its
// authorization server issues the tokens), and one installation of the sync service pointed
// at it, with helpers that wait for the login status frames and collect everything the
// service showed (log and frames) for the secrets check.
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/service_device.h"
#include "vendor/vendor_control.h"

namespace drel::test {

namespace fs = std::filesystem;

inline test_vendor::VendorService& vendor() {
  static auto started = test_vendor::VendorService::start();
  if (!started) {
    ADD_FAILURE() << started.error();
    std::abort();
  }
  return **started;
}

inline Json official_backend(const std::string& account_id) {
  return Json{{"type", "official"}, {"account_id", account_id}, {"account", "m***@example.com"}};
}

// Manual mode, so no round starts on its own.
inline Json settings_with(const Json& backend) {
  Json settings{{"enabled", true}, {"mode", "manual"}, {"device_name", "pc-login"}};
  if (!backend.is_null()) settings["backend"] = backend;
  return settings;
}

// Polls `done` every 20 ms until it holds or `limit` passes; whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The fake's request log entries for one method and path, in order.
inline std::vector<nlohmann::json> oauth_requests(const std::string& method, const std::string& path) {
  std::vector<nlohmann::json> out;
  const nlohmann::json log = vendor().oauth_log();
  for (const auto& entry : log["requests"]) {
    if (entry["method"] == method && entry["path"] == path) out.push_back(entry);
  }
  return out;
}

inline bool was_revoked(const std::string& token) {
  const nlohmann::json log = vendor().oauth_log();
  for (const auto& revoked : log["revoked"]) {
    if (revoked == token) return true;
  }
  return false;
}

// The service's environment: the double is its vendor service.
inline FakeCoreOptions service_options() {
  FakeCoreOptions o;
  o.env["DREL_SYNC_API"] = vendor().base_url();
  o.unset_env.clear();
  return o;
}

// One installation of the service reaching the double through DREL_SYNC_API.
class LoginDevice {
 public:
  explicit LoginDevice(const Json& backend = nullptr) : service_("pc-login", service_options()) {
    started_ = service_.hello(settings_with(backend)).has_value();
  }

  bool started() const { return started_; }
  FakeCore& core() { return service_.core(); }

  // The reply's "result", or its "error" text as a JSON string.
  Json run(std::string_view op, const Json& args = nullptr) { return service_.outcome(op, args); }

  // The "login" records of the status frames so far, in order (frames without one skipped).
  std::vector<Json> login_records() const {
    std::vector<Json> out;
    for (const Json& frame : service_.core().frames()) {
      if (frame["type"] == "status" && frame.contains("login")) out.push_back(frame["login"]);
    }
    return out;
  }

  // The first login record of login `id` in `state`, waited for.
  std::optional<Json> wait_login(std::uint64_t id, std::string_view state,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::optional<Json> found;
    eventually(
        [&] {
          for (const Json& login : login_records()) {
            if (login["id"] == id && login["state"] == state) {
              found = login;
              return true;
            }
          }
          return service_.core().exited();
        },
        limit);
    return found;
  }

  // Every frame the service sent and its log, as one text.
  std::string everything_shown() const {
    std::string all = service_.core().log();
    for (const Json& frame : service_.core().frames()) all += frame.dump() + "\n";
    return all;
  }

  std::optional<int> stop() {
    service_.core().send_shutdown();
    return service_.core().wait_exit(std::chrono::seconds(30));
  }

 private:
  ServiceDevice service_;
  bool started_ = false;
};

// Each test starts from the double's default sign-in (account "acct-42", the authorize page
// approves, device codes approved, interval 1 s) with no scripted replies.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override { vendor().reset(); }
  void TearDown() override {
    const auto log = vendor().log();
    EXPECT_TRUE(log["violations"].empty()) << log["violations"].dump(1);
  }
};

}  // namespace drel::test
