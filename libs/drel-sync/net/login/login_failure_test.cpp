#include "drel-sync/net/login/login_failure.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

using Kind = LoginError::Kind;

TEST(MapLoginError, CodesAreComparedExactlyAndDescriptionsFillTheRest) {
  const struct {
    std::string code;
    std::optional<std::string> description;
    LoginError expected;
  } cases[] = {
      {"device_limit", "ignored", LoginError::of(Kind::DeviceLimit)},
      {"access_denied", std::nullopt, LoginError::of(Kind::AccessDenied)},
      {"expired_token", "", LoginError::of(Kind::ExpiredToken)},
      {"client_outdated", std::nullopt, LoginError::client_outdated("请把岚墨输入法更新到最新版本后再登录")},
      {"client_outdated", "", LoginError::client_outdated("请把岚墨输入法更新到最新版本后再登录")},
      {"client_outdated", "请更新到 0.140", LoginError::client_outdated("请更新到 0.140")},
      {"invalid_grant", std::nullopt, login_failure("invalid_grant")},
      {"invalid_grant", "", login_failure("invalid_grant")},
      {"invalid_grant", "授权码已用过", login_failure("授权码已用过")},
      {"Access_Denied", std::nullopt, login_failure("Access_Denied")},
      {"authorization_pending", std::nullopt, login_failure("authorization_pending")},
      {"slow_down", std::nullopt, login_failure("slow_down")},
      // Longer than any text the status or the log may carry: a malformed reply.
      {"invalid_grant", std::string(1024, 'd'), login_failure(std::string(1024, 'd'))},
      {"invalid_grant", std::string(1025, 'd'), login_failure("响应解析失败")},
      {std::string(1025, 'c'), std::nullopt, login_failure("响应解析失败")},
      {"device_limit", std::string(1025, 'd'), login_failure("响应解析失败")},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> description =
        c.description ? std::optional<std::string_view>(*c.description) : std::nullopt;
    EXPECT_EQ(map_login_error(c.code, description), c.expected) << c.code;
  }
}

}  // namespace
}  // namespace drel::sync
