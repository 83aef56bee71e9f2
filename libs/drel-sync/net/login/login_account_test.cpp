#include "drel-sync/net/login/login_account.h"

#include <gtest/gtest.h>

#include "drel-sync/net/login/testing/scripted_transport.h"
#include "drel-utils/log.h"

namespace drel::sync {
namespace {

using testing::http_reply;
using testing::ScriptedTransport;

TEST(MaskEmail, KeepsTheFirstCharacterAndTheDomain) {
  const struct {
    std::string email;
    std::string masked;
  } cases[] = {
      {"alice@example.com", "a***@example.com"},
      {"ab@x", "a***@x"},
      {"a@x", "a***@x"},
      {"张三@example.cn", "张***@example.cn"},
      {"😀x@e", "😀***@e"},
      {"a@b@c", "a***@b@c"},
      {"@example.com", "***"},
      {"no-at-sign", "***"},
      {"", "***"},
      {"x@", "x***@"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_email(c.email), c.masked) << c.email;
}

TEST(FetchAccount, ChecksTheAccountWithTheNewToken) {
  ScriptedTransport transport;
  transport.then(http_reply(200, R"({"user":{"id":"acc-1","email":"alice@example.com"}})"));
  auto account = fetch_account("https://api.example.com/", TokenGrant("tok", "acc-1"), transport);
  ASSERT_TRUE(account) << account.error().text;
  EXPECT_EQ(account->account_id, "acc-1");
  EXPECT_EQ(account->account, "a***@example.com");
  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].url, "https://api.example.com/v1/account/me");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("X-Drel-Client"), "windows/0.136.0");
}

TEST(FetchAccount, Failures) {
  const struct {
    HttpExchange reply;
    std::string text;  // the account text on success, else the error's text
    bool ok = false;
  } cases[] = {
      {http_reply(200, R"({"user":{"id":"acc-1"}})"), "***", true},
      {http_reply(200, R"({"user":{"id":"acc-1","email":null}})"), "***", true},
      {http_reply(200, R"({"user":{"id":"acc-2","email":"a@b"}})"), "官方同步 登录: 账号信息与令牌不符"},
      {http_reply(200, R"({"user":{"id":""}})"), "官方同步 登录: 账号信息缺少 user.id"},
      {http_reply(200, R"({"user":"acc-1"})"), "官方同步 登录: 账号信息缺少 user.id"},
      {http_reply(200, R"({"id":"acc-1"})"), "官方同步 登录: 账号信息缺少 user.id"},
      {http_reply(200, "nope"), "官方同步 登录: 响应解析失败"},
      // Not UTF-8: read as it is, never with its bytes replaced.
      {http_reply(200, "{\"user\":{\"id\":\"acc-1\",\"email\":\"a\xFF@x\"}}"),
       "官方同步 登录: 读取响应失败: stream did not contain valid UTF-8"},
      {http_reply(401, R"({"error":{"code":"unauthorized","message":"令牌无效"}})"), "官方同步 登录: 令牌无效"},
      {http_reply(500, ""), "官方同步 登录: HTTP 500"},
      // Texts that are stored, shown or logged are bounded.
      {http_reply(200, R"({"user":{"id":"acc-1","email":"a@)" + std::string(1022, 'b') + R"("}})"),
       "a***@" + std::string(1022, 'b'), true},
      {http_reply(200, R"({"user":{"id":"acc-1","email":"a@)" + std::string(1023, 'b') + R"("}})"),
       "官方同步 登录: 响应解析失败"},
      {http_reply(401, R"({"error":{"code":"unauthorized","message":")" + std::string(1025, 'm') + R"("}})"),
       "官方同步 登录: 响应解析失败"},
  };
  for (const auto& c : cases) {
    ScriptedTransport transport;
    transport.then(c.reply);
    auto account = fetch_account("https://api.example.com", TokenGrant("tok", "acc-1"), transport);
    if (c.ok) {
      ASSERT_TRUE(account) << c.text;
      EXPECT_EQ(account->account, c.text);
    } else {
      ASSERT_FALSE(account) << c.text;
      EXPECT_EQ(user_text(account.error()), c.text);
    }
  }
}

TEST(FinishWithAccountCheck, AFailedCheckRevokesTheNewToken) {
  std::string log;
  utils::set_stderr_sink_for_tests([&](std::string_view text) { log += text; });
  ScriptedTransport transport;
  transport.then(http_reply(200, R"({"user":{"id":"someone-else"}})")).then(http_reply(204));
  LoginOutcome outcome = finish_with_account_check("https://api.example.com", TokenGrant("tok", "acc-1"), transport);
  utils::set_stderr_sink_for_tests({});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(user_text(outcome.error()), "官方同步 登录: 账号信息与令牌不符");
  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "DELETE");
  EXPECT_EQ(sent[1].url, "https://api.example.com/v1/oauth/token");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok");
  EXPECT_EQ(log, "");
}

TEST(FinishWithAccountCheck, SuccessCarriesTokenAccountIdAndMaskedAccount) {
  ScriptedTransport transport;
  transport.then(http_reply(200, R"({"user":{"id":"acc-1","email":"bob@example.com"}})"));
  LoginOutcome outcome = finish_with_account_check("https://api.example.com", TokenGrant("tok", "acc-1"), transport);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->access_token, "tok");
  EXPECT_EQ(outcome->account_id, "acc-1");
  EXPECT_EQ(outcome->account, "b***@example.com");
  EXPECT_EQ(transport.sent().size(), 1u);
}

}  // namespace
}  // namespace drel::sync
