/*
 * Checks when the loop starts a round, how long it waits otherwise, and how it stops. Planning is
 * tested by passing the current time into `plan_loop_pass`, so those cases need no waiting. The
 * stop and loop tests run the real functions on a channel filled beforehand, with log output
 * caught by a replaced sink that each test puts back.
 */
#include "sync/main_loop/main_loop.h"

#include <fstream>

#include <gtest/gtest.h>

#include "drel-platform/testing/manual_clock.h"
#include "drel-utils/log.h"
#include "sync/round_control/next_round.h"
#include "sync/runner/local_changes.h"
#include "sync/runner/state_and_clock.h"
#include "sync/runner/testing/test_runner.h"

namespace drel::sync_service {
namespace {

using namespace std::chrono_literals;
using platform::testing::ManualClock;
using testing::TestRunner;

// Everything a round needs, so only the rule under test decides.
void make_ready(Runner& r) {
  r.settings.enabled = true;
  r.settings.backend = ipc::Backend{ipc::WebdavBackend{"https://dav", "u"}};
  r.secrets.password = "pw";
  r.secrets.dek = "key";
  r.sync_state.identity_confirmed = true;
}

// Every case starts from a ready runner and breaks one condition, so a condition dropped from the
// rule fails at its own index.
TEST(LoopPlan, EachBlockingConditionWaitsAnHour) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::function<void(Runner&)>> blocks = {
      [](Runner& r) { r.schedule.running = true; },
      [](Runner& r) { r.usage.running = true; },
      [](Runner& r) { r.settings.enabled = false; },
      [](Runner& r) { r.settings.backend.reset(); },
      [](Runner& r) { r.settings.backend = ipc::Backend{ipc::UnknownBackend{}}; },
      [](Runner& r) { r.secrets.password.reset(); },
      [](Runner& r) { r.secrets.dek.reset(); },
      [](Runner& r) { r.sync_state.identity_confirmed = false; },
      [](Runner& r) { r.sync_state.retry.halted = Halt::error("停"); },
  };
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    TestRunner t;
    make_ready(t.runner());
    // A manual request and a due time are both set, so the round would start at once if the block
    // did not hold it.
    t.runner().schedule.requests.manual = true;
    t.runner().schedule.next_at = now;
    blocks[i](t.runner());
    auto plan = plan_loop_pass(t.runner(), now, 1000);
    EXPECT_FALSE(plan.round_due) << i;
    EXPECT_EQ(plan.deadline, now + 3600s) << i;
  }
}

TEST(LoopPlan, RequestsStartAtOnceEvenInManualMode) {
  const auto now = std::chrono::steady_clock::now();
  TestRunner t;
  make_ready(t.runner());
  t.runner().settings.mode = ipc::SyncMode::Manual;
  // Already a second overdue, which manual mode must ignore: the plan waits the idle hour instead.
  t.runner().schedule.next_at = now - 1s;
  EXPECT_FALSE(plan_loop_pass(t.runner(), now, 1000).round_due);
  EXPECT_EQ(plan_loop_pass(t.runner(), now, 1000).deadline, now + 3600s);
  t.runner().schedule.requests.manual = true;
  EXPECT_TRUE(plan_loop_pass(t.runner(), now, 1000).round_due);
  t.runner().schedule.requests.manual = false;
  t.runner().schedule.requests.automatic = true;
  // Far later than the wall time of 1000 passed in, so only the request can make the round due.
  t.runner().sync_state.retry.next_at = 5000;  // a request does not wait for the backoff
  EXPECT_TRUE(plan_loop_pass(t.runner(), now, 1000).round_due);
}

TEST(LoopPlan, DeadlinesAndThePersistedBackoff) {
  const auto now = std::chrono::steady_clock::now();
  TestRunner t;
  Runner& r = t.runner();
  make_ready(r);
  r.schedule.next_at = now;
  EXPECT_TRUE(plan_loop_pass(r, now, 1000).round_due);

  // Wall-clock seconds are turned into a steady deadline by their distance: 2200 - 1000 gives 1200
  // seconds from `now`, which overrides the round already due.
  r.sync_state.retry.next_at = 1000 + 1200;  // 20 minutes ahead
  auto plan = plan_loop_pass(r, now, 1000);
  EXPECT_FALSE(plan.round_due);
  EXPECT_EQ(plan.deadline, now + 1200s);

  r.sync_state.retry.next_at = 0;
  r.settings.mode = ipc::SyncMode::Realtime;
  r.schedule.next_at = now + 3600s;
  // In realtime mode the earlier of the two times wins: 10 seconds for the change against 3600 for
  // the interval.
  r.schedule.change_at = now + 10s;
  EXPECT_EQ(plan_loop_pass(r, now, 1000).deadline, now + 10s);

  // The difference in seconds is too large for the steady clock's range, so a plain conversion
  // could wrap into the past and start a round. The test asks only for a deadline beyond the hour.
  r.sync_state.retry.next_at = UINT64_MAX;  // far beyond any steady-clock deadline
  plan = plan_loop_pass(r, now, 1000);
  EXPECT_FALSE(plan.round_due);
  EXPECT_GT(plan.deadline, now + 3600s);
}

// Rounds come due on the runner's clock alone: the test moves time and no one sleeps.
TEST(LoopPlan, ChangeRoundsAndBackoffComeDueOnTheRunnersClock) {
  ManualClock clock;
  TestRunner t({}, &clock);
  Runner& r = t.runner();
  make_ready(r);
  r.settings.mode = ipc::SyncMode::Realtime;
  r.schedule.next_at = clock.now_steady() + 3600s;
  // Reads both clocks anew on each call, so every `advance` is seen by the steady deadline and the
  // wall-clock retry time alike.
  auto due = [&] { return plan_loop_pass(r, clock.now_steady(), wall_secs(r)).round_due; };

  on_user_dir_rescan(r);  // a lost watch in realtime mode: a change round after the delay
  EXPECT_FALSE(due());
  // One second short of the delay, then exactly on it: a round is due at its deadline, not after
  // it.
  clock.advance(r.config.change_delay - 1s);
  EXPECT_FALSE(due());
  clock.advance(1s);
  EXPECT_TRUE(due());

  // The change round above is still pending and would be due at once, hiding the backoff.
  r.schedule.change_at.reset();
  r.sync_state.retry.failures = 2;  // the second failure in a row waits 60 s
  utils::set_stderr_sink_for_tests([](std::string_view) {});
  fail_round_start(r, "本机还没有同步密钥");
  utils::set_stderr_sink_for_tests({});
  clock.advance(59s);
  EXPECT_FALSE(due());
  clock.advance(1s);
  EXPECT_TRUE(due());

  // The persisted retry time is wall-clock time on the same clock.
  r.schedule.next_at = clock.now_steady();
  // The steady deadline is already due, so these 90 seconds of wall time are all that holds the
  // round back.
  r.sync_state.retry.next_at = wall_secs(r) + 90;
  EXPECT_FALSE(due());
  clock.advance(90s);
  EXPECT_TRUE(due());
}

// A round that could not start is still counted and reported as the last round. The failure count
// is read, not raised: it stays at 3 and gives a wait of at least 120 seconds, where the count of
// 2 above gave 60.
TEST(FailRoundStart, RecordsTheAttemptAndBacksOff) {
  TestRunner t;
  Runner& r = t.runner();
  r.schedule.forced = true;
  r.sync_state.retry.failures = 3;
  const auto before = std::chrono::steady_clock::now();
  fail_round_start(r, "本机还没有同步密钥");
  EXPECT_EQ(r.rounds.count, 1u);
  EXPECT_EQ(r.rounds.last, (ipc::LastRound{false, 0, 0, 0, "本机还没有同步密钥", true}));
  EXPECT_FALSE(r.schedule.forced);
  EXPECT_EQ(r.sync_state.retry.failures, 3u);
  EXPECT_EQ(r.sync_state.retry.last_error, "本机还没有同步密钥");
  EXPECT_GE(r.schedule.next_at, before + 120s);
  EXPECT_TRUE(std::filesystem::exists(t.state_file()));
  ASSERT_EQ(t.link().statuses().size(), 1u);
  EXPECT_EQ(t.link().statuses()[0].round, 1u);
}

// The state file appears after a normal stop but not when saving is blocked, as after a cleared
// configuration; otherwise the exit would write back what was cleared.
TEST(StopSequence, SavesUnlessBlockedAndLogsTheExit) {
  TestRunner t;
  std::string log;
  utils::set_stderr_sink_for_tests([&](std::string_view bytes) { log += bytes; });
  run_stop_sequence(t.runner(), t.receiver());
  EXPECT_TRUE(t.runner().cancel->load());
  EXPECT_TRUE(std::filesystem::exists(t.state_file()));
  EXPECT_TRUE(log.ends_with(" UTC [sync] 同步进程退出\n")) << log;

  TestRunner blocked;
  blocked.runner().state_save_blocked = true;
  run_stop_sequence(blocked.runner(), blocked.receiver());
  EXPECT_FALSE(std::filesystem::exists(blocked.state_file()));
  utils::set_stderr_sink_for_tests({});
}

// No `RoundDone` is ever sent, so the wait can end only by its deadline of `kStopGrace`. This test
// really takes that long; the upper bound leaves room for a slow machine.
TEST(StopSequence, GivesARunningRoundItsGraceThenStops) {
  TestRunner t;
  t.runner().schedule.running = true;
  const auto start = std::chrono::steady_clock::now();
  utils::set_stderr_sink_for_tests([](std::string_view) {});
  run_stop_sequence(t.runner(), t.receiver());
  utils::set_stderr_sink_for_tests({});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 2500ms);
  EXPECT_LT(waited, 5000ms);
}

TEST(MainLoop, ShutdownEndsTheLoopAfterEarlierEvents) {
  TestRunner t;
  auto [tx, rx] = utils::make_channel<RunnerEvent>();
  tx.send(FromCore{ipc::ToSync{ipc::CommandMsg{1, ipc::CommandOp::SyncNow, nullptr}}});
  tx.send(FromCore{ipc::ToSync{ipc::ShutdownMsg{}}});
  // Queued behind the shutdown, so it must get no reply: the loop stops at the shutdown and leaves
  // the rest of the queue alone.
  tx.send(FromCore{ipc::ToSync{ipc::CommandMsg{2, ipc::CommandOp::SyncNow, nullptr}}});
  utils::set_stderr_sink_for_tests([](std::string_view) {});
  run_main_loop(t.runner(), rx);
  utils::set_stderr_sink_for_tests({});
  auto replies = t.link().replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].id, 1u);
  EXPECT_TRUE(t.runner().cancel->load());
}

// A burst of watcher events already waiting is published once per 1,000 events handled
// together, and every change still reaches the core.
TEST(MainLoop, ABurstOfLocalChangesGivesOneStatusPerBatch) {
  constexpr std::size_t kFiles = 2500;
  TestRunner t;
  make_ready(t.runner());
  // Keeps the regular interval from starting a round between two batches.
  t.runner().schedule.next_at = std::chrono::steady_clock::now() + 3600s;
  auto [tx, rx] = utils::make_channel<RunnerEvent>();
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::string name = "new-" + std::to_string(i) + ".txt";
    std::ofstream(t.root() / "user" / name) << i;
    tx.send(UserDirChanged{name});
  }
  // Ends the third batch. The events split into 1000, 1000 and 500 plus this one, and the status
  // is published before the loop stops, so the last batch is reported as well.
  tx.send(FromCore{ipc::ToSync{ipc::ShutdownMsg{}}});
  t.link().clear();
  utils::set_stderr_sink_for_tests([](std::string_view) {});
  run_main_loop(t.runner(), rx);
  utils::set_stderr_sink_for_tests({});
  auto statuses = t.link().statuses();
  ASSERT_EQ(statuses.size(), 3u);
  // The count is a running total, not the size of the batch: 1000 after the first and all 2500
  // after the third.
  EXPECT_EQ(statuses[0].local_changes, 1000u);
  EXPECT_EQ(statuses[2].local_changes, kFiles);
}

}  // namespace
}  // namespace drel::sync_service
