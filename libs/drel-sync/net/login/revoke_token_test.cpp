/*
 * Drives revoke_token through a scripted transport and checks the request that goes out and the
 * text that reaches the standard-error sink. The function returns nothing, so an empty log is how
 * these tests recognise success. Each test queues one reply through revoke_with, then compares the
 * returned log and the transport's record.
 */
#include "drel-sync/net/login/revoke_token.h"

#include <gtest/gtest.h>

#include "drel-sync/errors/storage_error.h"
#include "drel-sync/net/http_request.h"
#include "drel-sync/net/login/testing/scripted_transport.h"
#include "drel-utils/log.h"

namespace drel::sync {
namespace {

using testing::http_reply;
using testing::ScriptedTransport;
using testing::unreachable;

// What one revocation wrote to standard error.
std::string revoke_with(HttpExchange reply, ScriptedTransport& transport) {
  std::string log;
  // The sink holds a reference to the local log, so it has to be replaced before this function
  // returns.
  utils::set_stderr_sink_for_tests([&](std::string_view text) { log += text; });
  transport.then(std::move(reply));
  // The base ends in two slashes, which are trimmed before the path is added.
  revoke_token("https://api.example.com//", "secret-token", transport);
  utils::set_stderr_sink_for_tests({});
  return log;
}

TEST(RevokeToken, SendsDeleteWithTheBearerAndAShortLimit) {
  ScriptedTransport transport;
  EXPECT_EQ(revoke_with(http_reply(204), transport), "");
  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].url, "https://api.example.com/v1/oauth/token");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer secret-token");
  // revoke_once adds only the bearer, so this header comes from login_http::new_request.
  EXPECT_EQ(sent[0].header("X-Drel-Client"), "windows/0.136.0");
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[0].deadline, std::chrono::milliseconds(5000));
}

TEST(RevokeToken, OutcomesAndTheirLogLines) {
  // The user text of the storage error the status stands for.
  auto failed = [](long status) {
    return "[sync] 吊销令牌失败: " + user_text(status_error("官方同步 吊销令牌", status));
  };
  const struct {
    HttpExchange reply;
    std::string logged;  // the end of the log line; empty: nothing logged
  } cases[] = {
      {http_reply(200), ""},          {http_reply(204), ""},          {http_reply(401), ""},
      {http_reply(500), failed(500)}, {http_reply(403), failed(403)}, {http_reply(404), failed(404)},
      {http_reply(429), failed(429)},
  };
  for (const auto& c : cases) {
    ScriptedTransport transport;
    const std::string log = revoke_with(c.reply, transport);
    if (c.logged.empty()) {
      EXPECT_EQ(log, "") << c.reply.status;
    } else {
      // Only the end is compared; the text before " UTC " is left open.
      EXPECT_TRUE(log.ends_with(" UTC " + c.logged + "\n")) << log;
      EXPECT_EQ(transport.sent().size(), 1u) << "never retried";
    }
    // The token must not show up in the log, whatever the outcome.
    EXPECT_EQ(log.find("secret-token"), std::string::npos);
  }
}

TEST(RevokeToken, UnreachableServiceLogsTheTransportText) {
  ScriptedTransport transport;
  const std::string log = revoke_with(unreachable(), transport);
  EXPECT_NE(log.find("[sync] 吊销令牌失败: "), std::string::npos) << log;
  // The context sits inside the logged user text, after the outer failure prefix.
  EXPECT_NE(log.find("官方同步 吊销令牌: "), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
  EXPECT_EQ(transport.sent().size(), 1u);
}

}  // namespace
}  // namespace drel::sync
