// Which access tokens the service gives back to the vendor service, and when: a parked login at
// stop and on login_cancel, a stored token when the storage moves away from the vendor
// service; a revocation that fails is logged once and never tried again. And no secret of a
// login (token, code, verifier, state) shows up in the service's log or frames.
#include <algorithm>

#include <gtest/gtest.h>

#include "login_device.h"

namespace drel::test {
namespace {

using Revocation = LoginTest;

// Signs in through the in-app flow; the token the double issued for it.
std::string sign_in(LoginDevice& device, std::uint64_t id) {
  Json started = device.run("login_start", {{"method", "app"}});
  EXPECT_TRUE(started.is_object()) << started.dump();
  if (!started.is_object()) return "";
  EXPECT_EQ(device.run("login_callback", {{"url", vendor().redirect_of(started["url"])}}), (Json{{"ok", true}}));
  EXPECT_TRUE(device.wait_login(id, "ok")) << device.everything_shown();
  return vendor().oauth_log()["issued"]["access_tokens"].back();
}

std::size_t revocations_of(const std::string& token) {
  const auto deletes = oauth_requests("DELETE", "/v1/oauth/token");
  return static_cast<std::size_t>(
      std::count_if(deletes.begin(), deletes.end(), [&](const auto& e) { return e["token"] == token; }));
}

TEST_F(Revocation, AParkedLoginIsRevokedBeforeTheServiceExits) {
  LoginDevice device;
  ASSERT_TRUE(device.started());
  const std::string token = sign_in(device, 1);
  EXPECT_FALSE(was_revoked(token));
  ASSERT_EQ(device.stop(), 0);
  // The stop waits for this revocation: it is there as soon as the process has gone.
  EXPECT_TRUE(was_revoked(token));
}

TEST_F(Revocation, ALaterLoginReplacesAndRevokesTheParkedOne) {
  LoginDevice device;
  ASSERT_TRUE(device.started());
  const std::string first = sign_in(device, 1);
  const std::string second = sign_in(device, 2);
  EXPECT_TRUE(eventually([&] { return was_revoked(first); }));
  EXPECT_FALSE(was_revoked(second));
}

TEST_F(Revocation, LoginCancelRevokesTheParkedLogin) {
  LoginDevice device;
  ASSERT_TRUE(device.started());
  const std::string token = sign_in(device, 1);
  EXPECT_EQ(device.run("login_cancel"), (Json{{"ok", true}}));
  EXPECT_TRUE(eventually([&] { return was_revoked(token); }));
  auto cancelled = device.wait_login(1, "error");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["error"], "已取消登录");
  // Nothing is left for the stop to revoke.
  ASSERT_EQ(device.stop(), 0);
  EXPECT_EQ(revocations_of(token), 1u);
}

TEST_F(Revocation, MovingTheStorageAwayFromTheVendorRevokesItsToken) {
  LoginDevice device(official_backend("acct-42"));
  ASSERT_TRUE(device.started());
  const std::string token = sign_in(device, 1);
  // The configured account took the token at once.
  EXPECT_EQ(device.run("test_connection"), (Json{{"ok", true}, {"remote_initialized", false}, {"joined", false}}));
  EXPECT_FALSE(was_revoked(token));

  device.core().send_settings(
      settings_with(Json{{"type", "webdav"}, {"url", "http://127.0.0.1:9/dav"}, {"user", "someone"}}));
  EXPECT_TRUE(device.core().wait_log("存储后端已变更，已清除保存的存储凭据"));
  EXPECT_TRUE(eventually([&] { return was_revoked(token); }));
  ASSERT_EQ(device.stop(), 0);
  EXPECT_EQ(revocations_of(token), 1u);
}

TEST_F(Revocation, AStartWithOtherStorageRevokesTheStoredVendorToken) {
  LoginDevice first(official_backend("acct-42"));
  ASSERT_TRUE(first.started());
  const std::string token = sign_in(first, 1);
  ASSERT_EQ(first.stop(), 0);
  EXPECT_FALSE(was_revoked(token));

  // The same installation starts again, now configured for WebDAV.
  FakeCoreOptions options = service_options();
  options.env["DREL_SECRET_KEY_FILE"] = (first.core().root() / "secret-store.key").string();
  FakeCore again(options);
  again.send(
      Json{{"type", "hello"},
           {"suffix", "test"},
           {"userdata_dir", first.core().user_dir().string()},
           {"state_dir", first.core().state_dir().string()},
           {"settings", settings_with(Json{{"type", "webdav"}, {"url", "http://127.0.0.1:9/dav"}, {"user", "u"}})},
           {"portable", false}});
  EXPECT_TRUE(again.wait_log("存储后端已变更，已清除保存的存储凭据"));
  EXPECT_TRUE(eventually([&] { return was_revoked(token); }));
  again.send_shutdown();
  EXPECT_EQ(again.wait_exit(std::chrono::seconds(30)), 0);
}

TEST_F(Revocation, AFailedRevocationIsLoggedOnceAndNeverRetried) {
  const Json refuse = {{"method", "DELETE"}, {"path", "^/v1/oauth/token$"}, {"status", 500}, {"body", ""}};
  vendor().script({{"rules", Json::array({refuse})}});
  LoginDevice device;
  ASSERT_TRUE(device.started());
  const std::string token = sign_in(device, 1);
  ASSERT_EQ(device.stop(), 0);
  EXPECT_EQ(revocations_of(token), 1u);
  std::vector<std::string> failures;
  for (const std::string& text : device.core().log_texts()) {
    if (text.rfind("吊销令牌失败: ", 0) == 0) failures.push_back(text);
  }
  ASSERT_EQ(failures.size(), 1u) << device.core().log();
  EXPECT_NE(failures[0].find("HTTP 500"), std::string::npos) << failures[0];
}

// Everything the double handed out or was handed during these logins; none of it may appear
// in the service's log or frames. The state and the code challenge travel inside the
// authorize URL, which the service must show; that URL is taken out before the search.
TEST_F(Revocation, NoLoginSecretAppearsInTheLogOrTheFrames) {
  vendor().oauth({{"user", {{"id", "acct-7"}, {"email", "other@example.com"}}}});
  LoginDevice device;
  ASSERT_TRUE(device.started());
  std::vector<std::string> urls;
  // A refused account, an accepted one, a device login and a cancelled browser login.
  Json first = device.run("login_start", {{"method", "app"}, {"expect_account", "acct-42"}});
  ASSERT_TRUE(first.is_object());
  urls.push_back(first["url"]);
  device.run("login_callback", {{"url", vendor().redirect_of(first["url"])}});
  ASSERT_TRUE(device.wait_login(1, "error"));
  vendor().oauth({{"user", {{"id", "acct-42"}, {"email", "me@example.com"}}}});
  Json second = device.run("login_start", {{"method", "app"}});
  ASSERT_TRUE(second.is_object());
  urls.push_back(second["url"]);
  device.run("login_callback", {{"url", vendor().redirect_of(second["url"])}});
  ASSERT_TRUE(device.wait_login(2, "ok"));
  ASSERT_TRUE(device.run("login_start", {{"method", "device"}}).is_object());
  ASSERT_TRUE(device.wait_login(3, "ok"));
  Json browser = device.run("login_start", {{"method", "browser"}});
  ASSERT_TRUE(browser.is_object());
  urls.push_back(browser["url"]);
  device.run("login_cancel");
  ASSERT_EQ(device.stop(), 0);

  std::string shown = device.everything_shown();
  for (const std::string& url : urls) {
    for (const std::string& form : {url, Json(url).dump()}) {
      for (std::size_t at = shown.find(form); at != std::string::npos; at = shown.find(form)) {
        shown.erase(at, form.size());
      }
    }
  }
  const auto issued = vendor().oauth_log()["issued"];
  std::size_t checked = 0;
  for (const char* kind :
       {"access_tokens", "refresh_tokens", "codes", "device_codes", "states", "verifiers", "challenges"}) {
    for (const auto& value : issued[kind]) {
      ++checked;
      EXPECT_EQ(shown.find(value.get<std::string>()), std::string::npos) << kind << " " << value;
    }
  }
  EXPECT_GE(checked, 10u);
}

}  // namespace
}  // namespace drel::test
