/*
 * Drives the device-code poll with scripted replies and, in most tests, a wait function that moves
 * a manual clock instead of sleeping. The recorded waits are the main evidence: each reply shows
 * its effect in the length of the wait after it. Other checks look at the requests sent and the
 * final outcome. The last test leaves the wait function out, so the real sleep and its wake-up on
 * cancel run as well.
 */
#include "drel-sync/net/login/device_poll.h"

#include <thread>

#include <gtest/gtest.h>

#include "drel-platform/testing/manual_clock.h"
#include "drel-sync/net/login/testing/scripted_transport.h"
#include "drel-utils/log.h"

namespace drel::sync {
namespace {

using testing::http_reply;
using testing::ScriptedTransport;
using testing::unreachable;
using Kind = LoginError::Kind;
using std::chrono::seconds;

const char* const kPending = R"({"error":"authorization_pending"})";
const char* const kSlowDown = R"({"error":"slow_down"})";
const char* const kToken = R"({"access_token":"tok","account_id":"acc"})";
const char* const kAccount = R"({"user":{"id":"acc","email":"dev@example.com"}})";

// Runs a poll whose waits only move a manual clock; gives the outcome and the clock's
// reading (seconds since the start) at each request.
struct PollRun {
  // Scripted before run(), because the poll runs to its end inside that call.
  ScriptedTransport transport;
  platform::testing::ManualClock clock;
  std::vector<std::int64_t> waits;
  std::vector<std::int64_t> request_times;
  std::shared_ptr<LoginCancel> cancel = std::make_shared<LoginCancel>();

  LoginOutcome run(std::uint64_t interval, std::uint64_t expires_in) {
    const auto start = clock.now_steady();
    DevicePollJob job;
    job.token_endpoint = "https://api.example.com/t";
    job.device_code = "dev-code";
    job.interval = interval;
    job.expires_in = expires_in;
    job.service_base_url = "https://api.example.com";
    job.cancel = cancel;
    job.transport = &transport;
    // The function records into this object and moves its clock. That is sound because the poll
    // finishes before run() returns.
    job.wait = [this, start](LoginCancel& signal, seconds wait) {
      waits.push_back(wait.count());
      clock.advance(wait);
      // Each wait is followed by one request at this time (unless cancelled).
      request_times.push_back(std::chrono::duration_cast<seconds>(clock.now_steady() - start).count());
      return signal.cancelled();
    };
    return poll_device_token(std::move(job));
  }
};

TEST(PollDeviceToken, PendingThenTokenThenAccount) {
  PollRun run;
  // The three replies answer two polls and the account check that follows a granted token.
  run.transport.then(http_reply(400, kPending)).then(http_reply(200, kToken)).then(http_reply(200, kAccount));
  LoginOutcome outcome = run.run(5, 600);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->access_token, "tok");
  EXPECT_EQ(outcome->account_id, "acc");
  EXPECT_EQ(outcome->account, "d***@example.com");
  // "authorization_pending" leaves the interval alone, so the second wait is again 5 s.
  EXPECT_EQ(run.waits, (std::vector<std::int64_t>{5, 5}));
  const auto sent = run.transport.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(
      sent[0].body,
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=dev-code&client_id=drelinput");
  EXPECT_EQ(sent[0].deadline, std::chrono::milliseconds(15'000));
  // The first two requests went to the token endpoint; the third is the account check.
  EXPECT_EQ(sent[2].url, "https://api.example.com/v1/account/me");
}

// Starts at 1 s so that the steps stand out: 1, then 1 + 5 = 6, 11 and 16. The refusal that
// answers the fourth poll ends the run.
TEST(PollDeviceToken, SlowDownAddsFiveSecondsEachTime) {
  PollRun run;
  run.transport.then(http_reply(400, kSlowDown)).then(http_reply(400, kSlowDown)).then(http_reply(400, kSlowDown));
  run.transport.then(http_reply(400, R"({"error":"access_denied"})"));
  LoginOutcome outcome = run.run(1, 600);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), LoginError::of(Kind::AccessDenied));
  EXPECT_EQ(run.waits, (std::vector<std::int64_t>{1, 6, 11, 16}));
}

// A 503 and an unreachable server are treated alike. The wait doubles from 5 to 10, 20 and 40; the
// next doubling would give 80 and is held at 60, where a further failure leaves it. The long
// expiry keeps the waits from ending the run first, so ExpiredToken here comes from the server's
// reply.
TEST(PollDeviceToken, ServerErrorsAndNetworkFailuresDoubleTheWaitUpToSixtySeconds) {
  PollRun run;
  run.transport.then(http_reply(503)).then(unreachable()).then(unreachable()).then(unreachable()).then(unreachable());
  run.transport.then(http_reply(400, R"({"error":"expired_token"})"));
  LoginOutcome outcome = run.run(5, 10'000);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), LoginError::of(Kind::ExpiredToken));
  EXPECT_EQ(run.waits, (std::vector<std::int64_t>{5, 10, 20, 40, 60, 60}));
}

TEST(PollDeviceToken, AWaitRaisedPastSixtyIsNotLoweredByAFailure) {
  PollRun run;
  // Twelve steps of 5 s on top of the first 5 s bring the wait to 65.
  for (int i = 0; i < 12; ++i) run.transport.then(http_reply(400, kSlowDown));
  run.transport.then(http_reply(500)).then(http_reply(400, R"({"error":"device_limit"})"));
  LoginOutcome outcome = run.run(5, 10'000);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), LoginError::of(Kind::DeviceLimit));
  ASSERT_EQ(run.waits.size(), 14u);
  EXPECT_EQ(run.waits[12], 65);
  // Doubling gives 130, the cap makes that 60, and the larger of 60 and the present 65 is kept.
  EXPECT_EQ(run.waits[13], 65);
}

// Expiry is tested before a wait starts, not after it. With 12 s allowed, the third wait starts at
// 10 and its request goes out at 15; the next test sees 15 and ends the login. Two of the five
// scripted replies stay unused.
TEST(PollDeviceToken, ExpiryCountsTheWaitsBeforeEachOne) {
  PollRun run;
  for (int i = 0; i < 5; ++i) run.transport.then(http_reply(400, kPending));
  LoginOutcome outcome = run.run(5, 12);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), LoginError::of(Kind::ExpiredToken));
  EXPECT_EQ(run.request_times, (std::vector<std::int64_t>{5, 10, 15}));
  EXPECT_EQ(run.transport.sent().size(), 3u);
}

// Nothing has elapsed, yet 0 already reaches an expiry of 0, so the poll ends before its first
// wait.
TEST(PollDeviceToken, ZeroExpiryEndsAtOnceWithoutARequest) {
  PollRun run;
  LoginOutcome outcome = run.run(5, 0);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), LoginError::of(Kind::ExpiredToken));
  EXPECT_TRUE(run.waits.empty());
  EXPECT_TRUE(run.transport.sent().empty());
}

// The interval is raised to at least 1 s, since waits of zero would never bring the elapsed time
// up to the expiry. Two waits reach the limit of 2 s, so no third one starts.
TEST(PollDeviceToken, IntervalZeroWaitsOneSecond) {
  PollRun run;
  run.transport.then(http_reply(400, kPending));
  run.run(0, 2);
  EXPECT_EQ(run.waits, (std::vector<std::int64_t>{1, 1}));
}

// A 400 whose body is not JSON holds no OAuth error to act on. It ends the poll at once, with the
// status as its text.
TEST(PollDeviceToken, RejectedReplyEndsWithItsText) {
  PollRun run;
  run.transport.then(http_reply(400, "bad request"));
  LoginOutcome outcome = run.run(5, 600);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(user_text(outcome.error()), "官方同步 登录: HTTP 400");
}

TEST(PollDeviceToken, AFailedAccountCheckRevokesTheToken) {
  // Drops log output during the run. The sink is put back before the first ASSERT, which would
  // leave the test early and skip the reset.
  utils::set_stderr_sink_for_tests([](std::string_view) {});
  PollRun run;
  // The token is for "acc" but the account reply says "other", so the login fails and the third
  // reply answers the revocation.
  run.transport.then(http_reply(200, kToken)).then(http_reply(200, R"({"user":{"id":"other"}})")).then(http_reply(200));
  LoginOutcome outcome = run.run(5, 600);
  utils::set_stderr_sink_for_tests({});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(user_text(outcome.error()), "官方同步 登录: 账号信息与令牌不符");
  const auto sent = run.transport.sent();
  ASSERT_EQ(sent.size(), 3u);
  // The revocation is authorised with the very token it withdraws.
  EXPECT_EQ(sent[2].method, "DELETE");
  EXPECT_EQ(sent[2].header("Authorization"), "Bearer tok");
}

TEST(PollDeviceToken, CancelledBeforeOrDuringAWait) {
  PollRun before;
  before.cancel->cancel();
  // The cancel signal is read before the first wait, hence the empty list of waits.
  EXPECT_EQ(before.run(5, 600).error(), LoginError::of(Kind::Cancelled));
  EXPECT_TRUE(before.waits.empty());

  PollRun during;
  during.transport.then(http_reply(400, kPending));
  DevicePollJob job;
  job.token_endpoint = "https://api.example.com/t";
  job.interval = 5;
  job.expires_in = 600;
  job.cancel = during.cancel;
  job.transport = &during.transport;
  // Cancels from within the wait. The poll checks the signal again after each wait, so the
  // scripted reply is never asked for.
  job.wait = [](LoginCancel& signal, seconds) {
    signal.cancel();
    return true;
  };
  EXPECT_EQ(poll_device_token(std::move(job)).error(), LoginError::of(Kind::Cancelled));
  EXPECT_TRUE(during.transport.sent().empty());
}

TEST(PollDeviceToken, TheRealWaitEndsWhenTheLoginIsCancelled) {
  // No waiting function given: the poll sleeps on the cancel signal itself.
  auto cancel = std::make_shared<LoginCancel>();
  ScriptedTransport transport;
  DevicePollJob job;
  job.token_endpoint = "https://api.example.com/t";
  // An hour between polls: the test can finish quickly only if the cancel wakes the sleep.
  job.interval = 3600;
  job.expires_in = 7200;
  job.cancel = cancel;
  job.transport = &transport;
  // The cancel may land before the poll starts or while it sleeps; both orders give Cancelled and
  // no request.
  std::thread canceller([cancel] { cancel->cancel(); });
  LoginOutcome outcome = poll_device_token(std::move(job));
  canceller.join();
  EXPECT_EQ(outcome.error(), LoginError::of(Kind::Cancelled));
  EXPECT_TRUE(transport.sent().empty());
}

}  // namespace
}  // namespace drel::sync
