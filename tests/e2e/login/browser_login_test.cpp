// The browser login in a real headless Chromium: login_start gives the authorize URL, the
// browser opens it, the double's authorize page sends it on to the service's loopback
// callback, and the page the browser ends on and the status frames that follow tell the
// outcome.
#include <gtest/gtest.h>

#include "headless_browser.h"
#include "login_device.h"

namespace drel::test {
namespace {

// Skips its tests where Chromium is missing and otherwise sets up like every login test.
class BrowserLogin : public LoginTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and keeps the test body from running.
    if (!browser_available()) GTEST_SKIP() << "no /usr/bin/chromium";
    // The override replaces the base version, so the reset has to be called here. Without it an
    // "authorize" setting such as "deny" would carry over into the next test.
    LoginTest::SetUp();
  }
};

// The "url" of a started browser login, checked to be the double's authorize page.
std::string start_browser_login(LoginDevice& device, std::uint64_t id, const Json& args = Json::object()) {
  Json with_method = args;
  with_method["method"] = "browser";
  Json started = device.run("login_start", with_method);
  EXPECT_TRUE(started.is_object()) << started.dump();
  if (!started.is_object()) return "";
  EXPECT_EQ(started["id"], id);
  const std::string url = started.value("url", "");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(url.rfind(vendor().base_url() + "/oauth/authorize?", 0), 0u) << url;
  EXPECT_NE(url.find("redirect_uri=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << url;
  return url;
}

TEST_F(BrowserLogin, TheBrowserComesBackToTheServiceAndTheAccountIsSignedIn) {
  LoginDevice device;
  ASSERT_TRUE(device.started());
  const std::string url = start_browser_login(device, 1);
  auto waiting = device.wait_login(1, "waiting");
  ASSERT_TRUE(waiting) << device.everything_shown();
  EXPECT_EQ((*waiting)["method"], "browser");
  EXPECT_EQ((*waiting)["url"], url);
  EXPECT_GT((*waiting)["expires_at"].get<std::int64_t>(), 0);

  // This blocks until the browser has exited, so the service's callback has already answered when
  // the page is examined.
  auto page = open_in_browser(url);
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(page->find("授权完成，可以关闭此页面"), std::string::npos) << *page;

  auto ok = device.wait_login(1, "ok");
  ASSERT_TRUE(ok) << device.everything_shown();
  // The whole record is compared: url and expires_at, both set while waiting, are cleared again,
  // and the address is shown masked.
  EXPECT_EQ(*ok, (Json{{"id", 1},
                       {"state", "ok"},
                       {"method", "browser"},
                       {"url", ""},
                       {"user_code", ""},
                       {"verification_uri", ""},
                       {"expires_at", 0},
                       {"account_id", "acct-42"},
                       {"account", "m***@example.com"},
                       {"error", ""}}));
  EXPECT_TRUE(device.core().wait_log("登录成功：账号 acct-42"));

  // No vendor account is configured yet: the token waits for settings that select it.
  device.core().send_settings(settings_with(official_backend("acct-42")));
  EXPECT_EQ(device.run("test_connection"), (Json{{"ok", true}, {"remote_initialized", false}, {"joined", false}}));
  // A login still parked would be revoked during the stop, so stopping first makes the check below
  // cover that moment too.
  ASSERT_EQ(device.stop(), 0);
  const auto issued = vendor().oauth_log()["issued"]["access_tokens"];
  ASSERT_FALSE(issued.empty());
  EXPECT_FALSE(was_revoked(issued.back())) << "a token in use was revoked";
}

TEST_F(BrowserLogin, ARedirectWithAnotherStateIsTurnedAwayAndTheLoginGoesOn) {
  LoginDevice device;
  ASSERT_TRUE(device.started());
  const std::string url = start_browser_login(device, 1);

  // The authorize page acts on this setting when it is opened, so it can be changed after the
  // login has started.
  vendor().oauth({{"authorize", "wrong_state"}});
  auto refused = open_in_browser(url);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_NE(refused->find("授权回调校验失败（state 不符）"), std::string::npos) << *refused;
  EXPECT_EQ(oauth_requests("POST", "/oauth/token").size(), 0u) << "a code with a foreign state was exchanged";

  vendor().oauth({{"authorize", "approve"}});
  // The same URL works a second time because the login and its callback outlived the bad redirect.
  // An app login, in contrast, ends on a wrong state.
  auto page = open_in_browser(url);
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(page->find("授权完成，可以关闭此页面"), std::string::npos) << *page;
  ASSERT_TRUE(device.wait_login(1, "ok")) << device.everything_shown();
  // All records are searched, so even an error that was shown briefly before the "ok" would be
  // caught.
  for (const Json& login : device.login_records()) EXPECT_NE(login["state"], "error") << login.dump();
}

TEST_F(BrowserLogin, AUserWhoRefusesEndsTheLogin) {
  LoginDevice device;
  ASSERT_TRUE(device.started());
  const std::string url = start_browser_login(device, 1);
  vendor().oauth({{"authorize", "deny"}});
  auto page = open_in_browser(url);
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(page->find("已取消授权"), std::string::npos) << *page;
  auto failed = device.wait_login(1, "error");
  ASSERT_TRUE(failed) << device.everything_shown();
  EXPECT_EQ((*failed)["error"], "已取消授权");
  EXPECT_EQ((*failed)["method"], "browser");
  EXPECT_TRUE(device.core().wait_log("登录失败: 已取消授权"));
  // The refusal came back instead of a code, so no token was issued and there is nothing to
  // revoke.
  EXPECT_TRUE(vendor().oauth_log()["revoked"].empty());
}

TEST_F(BrowserLogin, OfTwoQuickStartsOnlyTheSecondCounts) {
  LoginDevice device;
  ASSERT_TRUE(device.started());
  const std::string first = start_browser_login(device, 1);
  // The second start is accepted while the first still waits, and it takes the next id.
  const std::string second = start_browser_login(device, 2);
  // With equal URLs, opening the second would not tell which of the two logins had been completed.
  ASSERT_NE(first, second);

  auto page = open_in_browser(second);
  ASSERT_TRUE(page) << page.error();
  EXPECT_NE(page->find("授权完成，可以关闭此页面"), std::string::npos) << *page;
  ASSERT_TRUE(device.wait_login(2, "ok")) << device.everything_shown();
  // The first login ended as cancelled, and that result never reached the status.
  for (const Json& login : device.login_records()) {
    if (login["id"] == 1) {
      EXPECT_EQ(login["state"], "waiting") << login.dump();
    }
  }
}

TEST_F(BrowserLogin, CancellingEndsTheLoginAndClosesTheCallback) {
  LoginDevice device;
  ASSERT_TRUE(device.started());
  const std::string url = start_browser_login(device, 1);
  EXPECT_EQ(device.run("login_cancel"), (Json{{"ok", true}}));
  auto cancelled = device.wait_login(1, "error");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["error"], "已取消登录");
  // The callback is gone: the browser, sent back to it, finds nobody listening.
  ASSERT_TRUE(eventually([&] {
    // Each try runs a whole browser. eventually looks at its 30 s limit only between tries, so one
    // slow run can exceed it.
    auto page = open_in_browser(url);
    // No page at all counts as success, and so does a browser error page; only the completion text
    // means that the callback still answered.
    return !page || page->find("授权完成") == std::string::npos;
  }));
  // Cancelling with no login left is not an error.
  EXPECT_EQ(device.run("login_cancel"), (Json{{"ok", true}}));
  EXPECT_EQ(device.run("login_callback", {{"url", "x"}}), "没有进行中的应用内登录");
}

}  // namespace
}  // namespace drel::test
