/*
 * Drives the in-app login wait on a single thread: URLs are queued in the channel first, then
 * run() consumes them. The scripted transport stands in for the network and records what was sent,
 * so a test can also show that a failed login sent nothing.
 */
#include "drel-sync/net/login/app_callback.h"

#include <gtest/gtest.h>

#include "drel-sync/net/login/testing/scripted_transport.h"
#include "drel-utils/log.h"

namespace drel::sync {
namespace {

using testing::http_reply;
using testing::ScriptedTransport;
using Kind = LoginError::Kind;
using namespace std::chrono_literals;

// The job points at this object's own transport, so an AppLogin must stay where it was built.
struct AppLogin {
  ScriptedTransport transport;
  utils::Sender<std::string> sender;
  std::optional<AppCallbackJob> job;

  explicit AppLogin(std::chrono::steady_clock::duration limit = 60s) {
    auto [tx, rx] = utils::make_channel<std::string>();
    sender = std::move(tx);
    job.emplace(std::move(rx));
    job->deadline = std::chrono::steady_clock::now() + limit;
    job->state = "S";
    job->code_verifier = "verifier";
    job->token_endpoint = "https://api.example.com/t";
    job->service_base_url = "https://api.example.com";
    job->cancel = std::make_shared<LoginCancel>();
    job->transport = &transport;
  }
  // Moves the job out, so it can be called once per AppLogin.
  LoginOutcome run() { return await_app_callback(std::move(*job)); }
};

TEST(AwaitAppCallback, IgnoresUrlsWithoutParametersAndExchangesTheCode) {
  AppLogin login;
  // Replies are given in the order of the requests: first the code exchange, then the account
  // check.
  login.transport.then(http_reply(200, R"({"access_token":"tok","account_id":"acc"})"))
      .then(http_reply(200, R"({"user":{"id":"acc","email":"a@b.c"}})"));
  // Carries neither a code nor an error, so the wait goes on to the next URL.
  login.sender.send("com.drelinput:/oauth/callback");
  login.sender.send("anything:/else?code=the-code&state=S");
  LoginOutcome outcome = login.run();
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->access_token, "tok");
  // The outcome holds the masked address, not the one in the reply.
  EXPECT_EQ(outcome->account, "a***@b.c");
  const auto sent = login.transport.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body,
            "grant_type=authorization_code&code=the-code&redirect_uri=com.drelinput%3A%2Foauth%2Fcallback"
            "&client_id=drelinput&code_verifier=verifier");
  // The wait is over: a later hand-over finds nobody listening.
  EXPECT_FALSE(login.sender.send("late?code=x&state=S"));
}

TEST(AwaitAppCallback, AWrongStateEndsTheLogin) {
  AppLogin login;
  login.sender.send("com.drelinput:/oauth/callback?code=c&state=forged");
  // A good redirect is already waiting, yet the forged one ahead of it decides the result and no
  // code is exchanged.
  login.sender.send("com.drelinput:/oauth/callback?code=c&state=S");
  LoginOutcome outcome = login.run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(user_text(outcome.error()), "官方同步 登录: 授权回调校验失败（state 不符）");
  EXPECT_TRUE(login.transport.sent().empty());
}

TEST(AwaitAppCallback, AReportedErrorEndsTheLogin) {
  AppLogin login;
  login.sender.send("x:/cb?error=access_denied&state=S");
  EXPECT_EQ(login.run().error(), LoginError::of(Kind::AccessDenied));
}

TEST(AwaitAppCallback, DroppingTheSenderCancels) {
  AppLogin login;
  // Assigning an empty sender destroys the only sending side, which disconnects the channel.
  login.sender = utils::Sender<std::string>();
  EXPECT_EQ(login.run().error(), LoginError::of(Kind::Cancelled));
}

TEST(AwaitAppCallback, TheDeadlineEndsTheWait) {
  // With a limit of 0s the deadline is already reached when run() starts, and nothing was queued.
  AppLogin login(0s);
  EXPECT_EQ(login.run().error(), LoginError::of(Kind::TimedOut));
}

}  // namespace
}  // namespace drel::sync
