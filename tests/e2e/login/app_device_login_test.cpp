// The in-app login (the vendor's app hands the redirect back through login_callback) and the
// device-code login (the service polls the token endpoint), against the double's
// authorization server.
#include <gtest/gtest.h>

#include "login_device.h"

namespace drel::test {
namespace {

using AppLogin = LoginTest;
using DeviceLogin = LoginTest;

// The redirect the vendor's app would receive for a started app login.
std::string app_redirect(LoginDevice& device, std::uint64_t id, const Json& args = Json::object()) {
  // The caller's extra arguments, such as expect_account, are kept, and method is set last so that
  // it is "app" whatever they held.
  Json with_method = args;
  with_method["method"] = "app";
  Json started = device.run("login_start", with_method);
  EXPECT_TRUE(started.is_object()) << started.dump();
  // ASSERT macros need a void function, so a refused start is recorded by the EXPECT above and the
  // caller goes on with an empty redirect.
  if (!started.is_object()) return "";
  EXPECT_EQ(started["id"], id);
  const std::string redirect = vendor().redirect_of(started["url"]);
  EXPECT_NE(redirect.find(":/oauth/callback?"), std::string::npos) << redirect;
  return redirect;
}

TEST_F(AppLogin, TheRedirectHandedBackSignsIn) {
  LoginDevice device;
  ASSERT_TRUE(device.started());
  const std::string redirect = app_redirect(device, 1);
  // wait_login searches every frame received so far, so a "waiting" record that came before this
  // call is still found.
  auto waiting = device.wait_login(1, "waiting");
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)["method"], "app");

  // A URL without parameters is no redirect: the login keeps waiting for the real one.
  EXPECT_EQ(device.run("login_callback", {{"url", "drel://nothing"}}), (Json{{"ok", true}}));
  // A refused operation comes back as its error text in a JSON string, hence the comparison with a
  // plain string. The missing argument does not end the login: the next callback is still taken.
  EXPECT_EQ(device.run("login_callback", Json::object()), "缺少参数 url");
  EXPECT_EQ(device.run("login_callback", {{"url", redirect}}), (Json{{"ok", true}}));
  auto ok = device.wait_login(1, "ok");
  ASSERT_TRUE(ok) << device.everything_shown();
  EXPECT_EQ((*ok)["account_id"], "acct-42");
  EXPECT_EQ((*ok)["method"], "app");
  // The login has ended, so even the redirect that was good a moment ago is refused.
  EXPECT_EQ(device.run("login_callback", {{"url", redirect}}), "没有进行中的应用内登录");
}

TEST_F(AppLogin, ARedirectWithAnotherStateEndsIt) {
  LoginDevice device;
  ASSERT_TRUE(device.started());
  // Set before app_redirect, because that helper already obtains the redirect from the double.
  vendor().oauth({{"authorize", "wrong_state"}});
  const std::string redirect = app_redirect(device, 1);
  // The ok reply only says that the redirect was taken; the failed state check shows up in the
  // status record that follows.
  EXPECT_EQ(device.run("login_callback", {{"url", redirect}}), (Json{{"ok", true}}));
  auto failed = device.wait_login(1, "error");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"], "官方同步 登录: 授权回调校验失败（state 不符）");
  // The state is compared before the code is exchanged, so no token request may have been made.
  EXPECT_EQ(oauth_requests("POST", "/oauth/token").size(), 0u);
}

TEST_F(AppLogin, AnotherAccountThanTheExpectedOneIsRefusedAndItsTokenRevoked) {
  LoginDevice device;
  ASSERT_TRUE(device.started());
  // The double signs in acct-7 while the start below expects acct-42. The mismatch is found only
  // after a token was issued, which is why there is one to give back.
  vendor().oauth({{"user", {{"id", "acct-7"}, {"email", "other@example.com"}}}});
  const std::string redirect = app_redirect(device, 1, {{"expect_account", "acct-42"}});
  EXPECT_EQ(device.run("login_callback", {{"url", redirect}}), (Json{{"ok", true}}));
  auto refused = device.wait_login(1, "error");
  ASSERT_TRUE(refused) << device.everything_shown();
  EXPECT_EQ((*refused)["error"], "配置文本属于另一个账号");
  EXPECT_EQ((*refused)["account_id"], "");
  const std::string token = vendor().oauth_log()["issued"]["access_tokens"].back();
  // The revocation may reach the double after the error record is out, so it is waited for and not
  // checked once.
  EXPECT_TRUE(eventually([&] { return was_revoked(token); })) << vendor().oauth_log().dump(1);
}

TEST_F(AppLogin, TheConfiguredVendorAccountDecidesWithoutAnExpectedOne) {
  // Here acct-42 comes from the settings sent at the start, and login_start carries no
  // expect_account.
  LoginDevice device(official_backend("acct-42"));
  ASSERT_TRUE(device.started());
  vendor().oauth({{"user", {{"id", "acct-7"}, {"email", "other@example.com"}}}});
  const std::string redirect = app_redirect(device, 1);
  device.run("login_callback", {{"url", redirect}});
  auto refused = device.wait_login(1, "error");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"], "配置文本属于另一个账号");
}

TEST_F(AppLogin, CancellingEndsTheWaitAndLaterRedirectsAreRefused) {
  LoginDevice device;
  ASSERT_TRUE(device.started());
  // The redirect is obtained before the cancel but not handed over, so the refusal further down is
  // due to the cancel and not to a bad URL.
  const std::string redirect = app_redirect(device, 1);
  EXPECT_EQ(device.run("login_cancel"), (Json{{"ok", true}}));
  auto cancelled = device.wait_login(1, "error");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["error"], "已取消登录");
  EXPECT_EQ((*cancelled)["method"], "app");
  EXPECT_EQ(device.run("login_callback", {{"url", redirect}}), "没有进行中的应用内登录");
  EXPECT_EQ(oauth_requests("POST", "/oauth/token").size(), 0u);
}

TEST_F(AppLogin, AMethodOutsideTheThreeIsRefusedWithoutALogin) {
  LoginDevice device;
  ASSERT_TRUE(device.started());
  // The names are matched with their case: "Browser" is refused although "browser" is valid. A
  // missing method gets the same text.
  EXPECT_EQ(device.run("login_start", {{"method", "Browser"}}), "参数 method 须为 browser / device / app");
  EXPECT_EQ(device.run("login_start"), "参数 method 须为 browser / device / app");
  // The refused starts took no login id.
  Json started = device.run("login_start", {{"method", "app"}});
  ASSERT_TRUE(started.is_object()) << started.dump();
  EXPECT_EQ(started["id"], 1);
}

TEST_F(AppLogin, AnAuthorizationServerThatCannotBeReachedFailsTheStart) {
  const Json down = {{"method", "GET"}, {"path", "^/\\.well-known/"}, {"status", 503}, {"body", ""}};
  // Scripted before the service is launched, so no earlier request for the server's metadata can
  // have succeeded.
  vendor().script({{"rules", Json::array({down})}});
  LoginDevice device;
  ASSERT_TRUE(device.started());
  EXPECT_EQ(device.run("login_start", {{"method", "app"}}), "官方同步 登录: HTTP 503");
  // Unlike a start with an unknown method, this one took id 1 and leaves an error record with the
  // same text as the reply.
  auto failed = device.wait_login(1, "error");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["method"], "app");
  EXPECT_EQ((*failed)["error"], "官方同步 登录: HTTP 503");
  EXPECT_TRUE(device.core().wait_log("登录失败: 官方同步 登录: HTTP 503"));
}

TEST_F(DeviceLogin, PollsAtTheIntervalsTheServerAsksFor) {
  // Pending, then a server failure, then "slow down", then the grant: waits of 1, 1, 2 and
  // 7 s before the four polls.
  const Json poll = {{"method", "POST"}, {"path", "^/oauth/token$"}, {"times", 1}};
  // Each copy keeps "times" 1 and so answers a single poll. The fourth poll finds no rule left and
  // gets the double's own answer, the grant.
  Json pending = poll, failed = poll, slow = poll;
  pending.update({{"status", 400}, {"json", {{"error", "authorization_pending"}}}});
  failed.update({{"status", 503}, {"body", ""}});
  slow.update({{"status", 400}, {"json", {{"error", "slow_down"}}}});
  vendor().script({{"rules", {pending, failed, slow}}});
  // The waits start from this interval: 1 s, again 1 s after "pending", doubled to 2 s after the
  // 503, and 2 + 5 = 7 s after "slow_down".
  vendor().oauth({{"interval", 1}, {"expires_in", 900}});

  LoginDevice device;
  ASSERT_TRUE(device.started());
  Json started = device.run("login_start", {{"method", "device"}});
  ASSERT_TRUE(started.is_object()) << started.dump();
  EXPECT_EQ(started["id"], 1);
  EXPECT_EQ(started["expires_in"], 900);
  const std::string user_code = started["user_code"];
  EXPECT_EQ(user_code, vendor().oauth_log()["issued"]["user_codes"].back());
  EXPECT_EQ(started["verification_uri"], vendor().base_url() + "/device");
  auto waiting = device.wait_login(1, "waiting");
  ASSERT_TRUE(waiting);
  EXPECT_EQ((*waiting)["user_code"], user_code);
  EXPECT_EQ((*waiting)["url"], "");

  // The four waits add up to 11 s, well inside the 60 s that wait_login allows.
  auto ok = device.wait_login(1, "ok");
  ASSERT_TRUE(ok) << device.everything_shown();
  EXPECT_EQ((*ok)["method"], "device");

  const auto asked = oauth_requests("POST", "/oauth/device");
  const auto polls = oauth_requests("POST", "/oauth/token");
  // Both sizes are asserted because the code below reads asked[0] and indexes the four waits by
  // poll number.
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(polls.size(), 4u) << nlohmann::json(polls).dump();
  // Each poll comes at least its wait after the previous answer was asked for.
  const std::int64_t waits_ms[] = {1000, 1000, 2000, 7000};
  std::int64_t before = asked[0]["at"];
  for (std::size_t i = 0; i < polls.size(); ++i) {
    const std::int64_t at = polls[i]["at"];
    // Only a lower bound, so a slow machine cannot fail it. The 20 ms allow for timing jitter: the
    // last poll must come at least 6980 ms after the third.
    EXPECT_GE(at - before, waits_ms[i] - 20) << "poll " << i;
    before = at;
  }
}

TEST_F(DeviceLogin, ARefusalOnTheOtherDeviceEndsIt) {
  vendor().oauth({{"device", "denied"}});
  LoginDevice device;
  ASSERT_TRUE(device.started());
  ASSERT_TRUE(device.run("login_start", {{"method", "device"}}).is_object());
  // The refusal reaches the service as the answer to a poll, so the error record comes without any
  // further command.
  auto failed = device.wait_login(1, "error");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"], "已取消授权");
}

TEST_F(DeviceLogin, CancellingStopsThePolling) {
  // Without a grant the login cannot finish by itself, so it is still polling when the cancel
  // arrives.
  vendor().oauth({{"device", "pending"}});
  LoginDevice device;
  ASSERT_TRUE(device.started());
  Json started = device.run("login_start", {{"method", "device"}});
  ASSERT_TRUE(started.is_object());
  // At least one poll must have been seen, or the cancel could come before the polling had begun.
  ASSERT_TRUE(eventually([] { return !oauth_requests("POST", "/oauth/token").empty(); }));
  EXPECT_EQ(device.run("login_cancel"), (Json{{"ok", true}}));
  auto cancelled = device.wait_login(1, "error");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["error"], "已取消登录");
  EXPECT_EQ((*cancelled)["method"], "device");
  // Approving now changes nothing: the service no longer asks.
  vendor().device_code_state(started["user_code"], "approved");
  // The process has to be gone before the log is read; after that no late request can be added to
  // it.
  ASSERT_EQ(device.stop(), 0);
  // A sign-in would look up the account with its new token, so an empty list shows that the
  // approval was never picked up.
  EXPECT_TRUE(oauth_requests("GET", "/v1/account/me").empty());
}

}  // namespace
}  // namespace drel::test
