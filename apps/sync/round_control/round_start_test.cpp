/*
 * Fixes what a round start decides from preset runner fields: which extras are due at a given
 * second, when the own publication is confirmed first, and how a start fails before or after its
 * thread exists. The due checks take their time as an argument, so both sides of each limit are
 * tested without waiting. Only the last test starts a round thread; it reads the result from the
 * runner's event receiver.
 */
#include "sync/round_control/round_start.h"

#include <gtest/gtest.h>

#include "drel-platform/testing/manual_clock.h"
#include "drel-utils/log.h"
#include "sync/identity/library_identity.h"
#include "sync/round/round_job.h"
#include "sync/runner/secrets_bookkeeping.h"
#include "sync/runner/testing/test_runner.h"

namespace drel::sync_service {
namespace {

using namespace std::chrono_literals;
using platform::testing::ManualClock;
using testing::TestRunner;

constexpr std::uint64_t kT = 1'700'000'000;

ipc::SyncSettings ready_settings() {
  ipc::SyncSettings settings;
  settings.enabled = true;
  settings.backend = ipc::Backend{ipc::WebdavBackend{"https://dav", "u"}};
  return settings;
}

// Both secrets are set before refresh_key_check, because the token that the due checks read is
// derived from the settings and secrets as they stand at that call.
void give_key(Runner& r) {
  r.secrets.password = "pw";
  r.secrets.dek = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
  refresh_key_check(r);
  r.sync_state.identity_confirmed = true;
}

TEST(RoundStart, LearningDataComeHalfAnHourAfterTheirLastSuccess) {
  TestRunner t(ready_settings());
  Runner& r = t.runner();
  // One second short of the 1800 that make learning data due; a manual round does not wait for
  // them.
  r.learning.last_ok = kT - 1799;
  EXPECT_FALSE(learning_included(r, false, kT));
  EXPECT_TRUE(learning_included(r, true, kT));
  r.learning.last_ok = kT - 1800;
  EXPECT_TRUE(learning_included(r, false, kT));
  // The last success is old enough here, so the backoff alone holds the data back.
  r.learning.not_before = kT + 1;
  EXPECT_FALSE(learning_included(r, false, kT));
  // The content switches are tested before the manual flag, so even a manual round carries no
  // learning data.
  r.settings.content.learned = r.settings.content.completion = r.settings.content.stats = false;
  EXPECT_FALSE(learning_included(r, true, kT));
}

TEST(RoundStart, TheFormatCheckRunsOncePerTokenAndRetriesHourly) {
  ManualClock clock;
  TestRunner t(ready_settings(), &clock);
  Runner& r = t.runner();
  // As a round start does: a check that is due goes along and is recorded as attempted.
  auto due = [&] {
    auto token = format_check_due(r, clock.now_steady());
    if (token) record_format_check_attempt(r.format_check, *token, clock.now_steady());
    return token;
  };
  EXPECT_FALSE(due());  // no key, no token
  give_key(r);
  auto token = due();
  ASSERT_TRUE(token);
  EXPECT_EQ(token, key_check_token(r.settings, r.secrets));
  // The attempt was recorded at second 0: 3599 is still within the hour, 3600 is due again and
  // records a second attempt.
  clock.advance(3599s);
  EXPECT_FALSE(due());
  clock.advance(1s);
  EXPECT_EQ(due(), token);
  // The long advance shows that a verified token ends the checks, not merely the hourly wait.
  r.format_check.verified_token = token;
  clock.advance(100000s);
  EXPECT_FALSE(due());
}

TEST(RoundStart, UsageIsAccountedDailyPerLibrary) {
  TestRunner t(ready_settings());
  Runner& r = t.runner();
  give_key(r);
  auto token = key_check_token(r.settings, r.secrets);
  ASSERT_TRUE(token);
  EXPECT_EQ(usage_due(r, kT), token);
  Usage report;
  // Fresh while the time is below computed_at + 86400, which is kT + 1 here: kT is still covered,
  // kT + 1 is due.
  report.computed_at = static_cast<std::int64_t>(kT - 86399);
  r.usage.cache = Cached{*token, report};
  EXPECT_FALSE(usage_due(r, kT));
  EXPECT_EQ(usage_due(r, kT + 1), token);
  r.usage.cache->library = "another library";
  EXPECT_EQ(usage_due(r, kT), token);
  // The cache belongs to another library and would not stop the accounting, so the refusal comes
  // from not_before.
  r.usage.not_before = kT + 1;
  EXPECT_FALSE(usage_due(r, kT));
}

// This device's publication is confirmed ahead of a round whenever no round has confirmed it
// yet: in a new process, and after a round that left the memo empty, once per saved generation
// (a store that cannot confirm it is not asked again each round).
TEST(RoundStart, TheOwnPublicationIsConfirmedWhileNoRoundKnowsIt) {
  struct Case {
    std::uint64_t rounds_before;
    bool memo_known;
    std::uint64_t asked_gen;  // the saved generation is 5
    bool confirmed;
  };
  // With no finished round, neither a known memo nor an earlier question prevents the
  // confirmation. After three rounds it takes an empty memo and a generation not yet asked for: 4
  // against the saved 5 asks again, 5 does not.
  for (const Case& c :
       {Case{0, false, 0, true}, Case{0, true, 0, true}, Case{3, false, 0, true}, Case{3, true, 0, false},
        Case{3, false, 5, false}, Case{3, false, 4, true}, Case{0, false, 5, true}}) {
    TestRunner t(ready_settings());
    Runner& r = t.runner();
    give_key(r);
    r.rounds.count = c.rounds_before;
    r.sync_state.gen = 5;
    r.own_publication_asked_gen = c.asked_gen;
    if (c.memo_known) *r.own_publication = sync::OwnPublicationMemo{7, "nonce", {}};
    auto job = plan_round(r, RoundStart{}, kT, r.config.clock->now_steady());
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job->confirm_own_publication, c.confirmed)
        << c.rounds_before << " " << c.memo_known << " " << c.asked_gen;
    EXPECT_EQ(job->own_publication, r.own_publication);
  }
}

TEST(RoundStart, AKeyThatCannotLoadFailsTheStartWithoutAThread) {
  TestRunner t(ready_settings());
  Runner& r = t.runner();
  // No key is given, so planning fails before the schedule is marked as running. The requests were
  // already taken by then, so the deletion confirmation is used up and cannot carry over to a
  // later round.
  r.schedule.requests.manual = true;
  r.schedule.requests.mass_delete_confirmed = true;
  utils::set_stderr_sink_for_tests([](std::string_view) {});
  start_round(r);
  utils::set_stderr_sink_for_tests({});
  EXPECT_FALSE(r.schedule.running);
  EXPECT_FALSE(r.schedule.requests.mass_delete_confirmed);
  EXPECT_EQ(r.rounds.last, (ipc::LastRound{false, 0, 0, 0, "本机还没有同步密钥", true}));
}

TEST(RoundStart, ARoundThatCannotBuildItsBackendReportsBack) {
  TestRunner t(ready_settings());
  Runner& r = t.runner();
  give_key(r);
  // The key loads, so the start itself succeeds and the missing backend shows up only on the
  // thread. The schedule still counts as running afterwards, because the test takes the event
  // itself and no handler ends the round.
  r.schedule.requests.automatic = true;
  start_round(r);
  EXPECT_TRUE(r.schedule.running);
  EXPECT_TRUE(r.schedule.running_is_auto);
  EXPECT_EQ(t.link().statuses().back().phase, "syncing");
  auto got = t.receiver().recv_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(std::holds_alternative<RunnerEvent>(got));
  auto* done = std::get_if<RoundDone>(&std::get<RunnerEvent>(got));
  ASSERT_TRUE(done && done->result);
  ASSERT_TRUE(std::holds_alternative<RoundNotStarted>(done->result->outcome));
  EXPECT_EQ(std::get<RoundNotStarted>(done->result->outcome).text, "尚未配置存储后端");
}

}  // namespace
}  // namespace drel::sync_service
