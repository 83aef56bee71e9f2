#include "sync/round_control/round_results.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "drel-platform/testing/manual_clock.h"
#include "drel-utils/log.h"
#include "sync/commands/round_commands.h"
#include "sync/main_loop/main_loop.h"
#include "sync/round/round_job.h"
#include "sync/runner/testing/test_runner.h"

namespace drel::sync_service {
namespace {

using namespace std::chrono_literals;
using platform::testing::ManualClock;
using sync::StorageError;
using sync::SyncError;

// A runner on a clock the test holds still, with its log captured.
class FinishRound : public ::testing::Test {
 protected:
  FinishRound() {
    utils::set_stderr_sink_for_tests([this](std::string_view bytes) { log_ += bytes; });
    ipc::SyncSettings settings;
    settings.enabled = true;
    settings.interval_min = 15;
    settings.backend = ipc::Backend{ipc::WebdavBackend{"https://dav", "u"}};
    t_ = std::make_unique<testing::TestRunner>(settings, &clock_);
    runner().schedule.running = true;
    runner().secrets.password = "pw";
    runner().secrets.dek = std::string(43, 'A') + "=";
    runner().sync_state.identity_confirmed = true;
  }
  ~FinishRound() override { utils::set_stderr_sink_for_tests({}); }

  Runner& runner() { return t_->runner(); }

  // A result carrying the runner's state as the round's copy, as a round that changed
  // nothing in it would.
  std::shared_ptr<RoundResult> result(RoundMainOutcome outcome) {
    auto r = std::make_shared<RoundResult>();
    r->state = runner().sync_state;
    r->outcome = std::move(outcome);
    r->round_time = 1'700'000'000;
    return r;
  }
  // A failed round, with the state as the driver leaves it.
  std::shared_ptr<RoundResult> failed(const SyncError& error, std::uint32_t failures_after) {
    auto r = result(RoundFailed{error});
    r->failures_at_start = runner().sync_state.retry.failures;
    r->state.retry.failures = failures_after;
    return r;
  }
  void finish(std::shared_ptr<RoundResult> r) { finish_round(runner(), RoundDone{std::move(r)}); }
  std::chrono::seconds wait() const {
    return std::chrono::duration_cast<std::chrono::seconds>(t_->runner().schedule.next_at - clock_.now_steady());
  }

  ManualClock clock_;
  std::string log_;
  std::unique_ptr<testing::TestRunner> t_;
};

// Notes whether the round's result was still held when a status went out.
class ResultWatchingLink : public testing::RecordingCoreLink {
 public:
  explicit ResultWatchingLink(std::weak_ptr<RoundResult> result) : result_(std::move(result)) {}
  void core_send(const ipc::FromSync& message) override {
    if (std::holds_alternative<ipc::StatusMsg>(message.body) && !result_.expired()) status_while_held = true;
    RecordingCoreLink::core_send(message);
  }
  bool status_while_held = false;

 private:
  std::weak_ptr<RoundResult> result_;
};

// A large upload's result (every path it sent) lies among the round's freed allocations: the
// memory handed back at the end of the round comes back only once the result is gone, and the
// status that says the round is over comes after that.
TEST_F(FinishRound, TheResultIsGoneBeforeTheStatusEndsTheRound) {
  sync::RoundOutcome uploaded;
  uploaded.uploaded = {"a.yaml", "b.yaml"};
  const std::vector<RoundMainOutcome> outcomes = {uploaded, RoundFailed{SyncError::message("网络")}};
  for (const RoundMainOutcome& outcome : outcomes) {
    runner().schedule.running = true;
    auto r = result(outcome);
    auto link = std::make_shared<ResultWatchingLink>(r);
    runner().config.core = link;
    finish(std::move(r));
    EXPECT_FALSE(link->statuses().empty()) << outcome.index();
    EXPECT_FALSE(link->status_while_held) << outcome.index();
  }
}

TEST_F(FinishRound, SuccessSchedulesTheFullIntervalAndCountsTheRound) {
  runner().schedule.forced = true;
  runner().sync_state.retry.last_error = "old";
  sync::RoundOutcome outcome;
  outcome.uploaded = {"a.yaml", "b.yaml"};
  outcome.downloaded = {"c.yaml"};
  outcome.merged = {"d.dict.yaml"};
  outcome.conflicts = {{"e.txt", {}, "e.conflict-pc.txt"}, {"f.dict.yaml", {}, std::nullopt}};
  auto r = result(outcome);
  r->state.retry.last_error = "old";
  finish(r);
  EXPECT_FALSE(runner().schedule.running);
  EXPECT_EQ(wait(), 900s);
  EXPECT_EQ(runner().rounds.count, 1u);
  EXPECT_EQ(runner().rounds.last, (ipc::LastRound{true, 1, 2, 1, std::nullopt, true}));
  EXPECT_FALSE(runner().schedule.forced);
  EXPECT_EQ(runner().sync_state.last_ok, 1'700'000'000u);
  EXPECT_FALSE(runner().sync_state.retry.last_error);
  EXPECT_NE(log_.find("同步完成：上传 2，下载 1，合并 1，冲突 2"), std::string::npos) << log_;
  EXPECT_TRUE(std::filesystem::exists(t_->state_file()));
}

TEST_F(FinishRound, SkippedRoundWaitsTheIntervalWithoutCounting) {
  sync::RoundOutcome skipped;
  skipped.skipped = true;
  finish(result(skipped));
  EXPECT_EQ(wait(), 900s);
  EXPECT_EQ(runner().rounds.count, 0u);
  EXPECT_FALSE(runner().rounds.last);
  EXPECT_NE(log_.find("处于退避等待期，本轮跳过"), std::string::npos);
}

TEST_F(FinishRound, FailuresBackOffWithTheDriversCount) {
  // The driver already counted this failure: 1, 1, 2, 3 → 30, 30, 60, 120 s.
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> steps = {{1, 30s}, {2, 60s}, {3, 120s}, {7, 900s}};
  for (auto [failures, expected] : steps) {
    finish(failed(SyncError::from(StorageError::transient("超时")), failures));
    EXPECT_EQ(wait(), expected) << failures;
  }
  EXPECT_EQ(runner().rounds.count, steps.size());
  EXPECT_FALSE(runner().rounds.last->ok);
  EXPECT_EQ(runner().sync_state.retry.last_error, runner().rounds.last->error);
}

// Turning sync off, clearing the configuration or asking for another round stops the running
// one: nothing failed, so no failure is counted, no backoff starts and what the status shows of
// the last round and the last error stays; the round still counts, for the tickets given out.
TEST_F(FinishRound, AStoppedRoundCountsButLeavesTheRetryStateAndTheLastRound) {
  RetryState& retry = runner().sync_state.retry;
  retry.failures = 2;
  retry.next_at = 1'699'999'000;
  retry.last_error = "网络不可达或服务暂时不可用，稍后自动重试（x）";
  const RetryState before = retry;
  const ipc::LastRound earlier{.ok = false, .error = retry.last_error};
  runner().rounds = {.count = 4, .last = earlier};
  runner().schedule.forced = true;
  auto r = result(RoundStopped{});
  // What the learning part met when the flag came is no failure of its own.
  r->learning = LearnFailed{"操作已取消（官方同步 list）"};
  finish(r);
  EXPECT_EQ(runner().rounds.count, 5u);
  EXPECT_EQ(runner().rounds.last, earlier);
  EXPECT_EQ(runner().sync_state.retry, before);
  EXPECT_EQ(runner().learning.failures, 0u);
  EXPECT_FALSE(runner().schedule.forced);
  EXPECT_EQ(wait(), 900s);
  EXPECT_EQ(t_->link().statuses().back().last_error, before.last_error);
  EXPECT_NE(log_.find("同步已取消"), std::string::npos) << log_;
  EXPECT_EQ(log_.find("同步失败"), std::string::npos) << log_;
  // The state is saved with the failures as they were.
  std::ifstream saved(t_->state_file());
  std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(sync_state_from_text(text));
  EXPECT_EQ(sync_state_from_text(text)->retry, before);
}

// A manual request during an automatic round is answered with the ticket n + 2 and stops that
// round; the round it asked for is the one that reaches n + 2.
TEST_F(FinishRound, TheManualRoundAskedForDuringAnAutomaticOneMeetsItsTicket) {
  runner().rounds.count = 7;
  runner().schedule.running_is_auto = true;
  auto reply = handle_sync_now(runner(), utils::json::Value());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["ticket"], 9);
  EXPECT_TRUE(runner().cancel->load());
  finish(result(RoundStopped{}));
  EXPECT_EQ(runner().rounds.count, 8u);

  EXPECT_TRUE(take_round_start(runner().schedule).manual);
  round_thread_started(runner().schedule);
  finish(result(sync::RoundOutcome{}));
  EXPECT_EQ(runner().rounds.count, 9u);
  ASSERT_TRUE(runner().rounds.last);
  EXPECT_TRUE(runner().rounds.last->ok);
  EXPECT_TRUE(runner().rounds.last->forced);
}

TEST_F(FinishRound, AFullStorePausesHalfAnHour) {
  finish(failed(SyncError::from(StorageError::quota(false)), 1));
  EXPECT_EQ(wait(), 1800s);
}

TEST_F(FinishRound, RetryLaterFiveTimesThenAnOrdinaryFailure) {
  const SyncError later =
      SyncError::local(sync::LocalError::retry_later("main/user.dict.yaml 正在被编辑，本轮暂不同步"));
  for (int i = 0; i < 5; ++i) {
    finish(failed(later, 1));
    EXPECT_EQ(wait(), 10s) << i;
    EXPECT_EQ(runner().sync_state.retry.failures, 0u) << i;
    EXPECT_EQ(runner().sync_state.retry.next_at, 0u) << i;
    EXPECT_EQ(runner().sync_state.retry.last_error, "main/user.dict.yaml 正在被编辑，本轮暂不同步");
  }
  EXPECT_EQ(runner().rounds.count, 0u);
  EXPECT_NE(log_.find(" UTC [sync] 本轮放弃，稍后重试: main/user.dict.yaml 正在被编辑，本轮暂不同步\n"),
            std::string::npos)
      << log_;

  // The sixth is an ordinary failure, shown with its retry-later mark.
  log_.clear();
  finish(failed(later, 1));
  EXPECT_EQ(wait(), 30s);
  EXPECT_EQ(runner().rounds.count, 1u);
  EXPECT_EQ(runner().sync_state.retry.failures, 1u);
  const std::string shown = "本地文件处理失败：[稍后重试]main/user.dict.yaml 正在被编辑，本轮暂不同步";
  EXPECT_NE(log_.find(" UTC [sync] 同步失败: " + shown + "\n"), std::string::npos) << log_;
  EXPECT_EQ(runner().sync_state.retry.last_error, shown);
  ASSERT_TRUE(runner().rounds.last);
  EXPECT_EQ(runner().rounds.last->error, shown);

  // A successful round starts the count again.
  finish(result(sync::RoundOutcome{}));
  finish(failed(later, 1));
  EXPECT_EQ(wait(), 10s);
}

TEST_F(FinishRound, MassDeletionHaltShowsTheConfirmationText) {
  const SyncError guard = SyncError::mass_deletion_halt({40, 50});
  EXPECT_EQ(guard.text, "检测到大批量删除：本次将删除 40 个文件（已同步共 50 个），请确认本机用户目录完好后再继续");
  auto r = failed(guard, 1);
  r->state.retry.halted = halt_for(guard);
  finish(r);
  const std::string text = "本机有 40/50 个文件看似被删除，为防误删已暂停。确认无误请点「继续同步」";
  EXPECT_EQ(runner().sync_state.retry.halted, Halt::mass_deletion({40, 50}));
  EXPECT_EQ(halt_text(*runner().sync_state.retry.halted), text);
  EXPECT_EQ(runner().sync_state.retry.last_error, text);
  EXPECT_EQ(t_->link().statuses().back().phase, "halted");
}

TEST_F(FinishRound, AHaltClearRequestLiftsAHaltButNotTheGroupJoin) {
  runner().schedule.requests.clear_halt = true;
  auto r = failed(SyncError::from(StorageError::auth("401")), 1);
  r->state.retry.halted = Halt::error("认证失败");
  finish(r);
  // The request is honoured on the state the round returned, before its outcome is applied:
  // the halt of this very round is lifted too, and the next round tries again.
  EXPECT_FALSE(runner().sync_state.retry.halted);
  EXPECT_EQ(runner().sync_state.retry.last_error, runner().rounds.last->error);
  EXPECT_FALSE(runner().schedule.requests.clear_halt);

  runner().schedule.requests.clear_halt = true;
  auto skipped = sync::RoundOutcome{};
  skipped.skipped = true;
  auto r2 = result(skipped);
  r2->state.retry.halted = Halt::error("旧的停止");
  r2->state.retry.next_at = 5;
  finish(r2);
  EXPECT_FALSE(runner().sync_state.retry.halted);
  EXPECT_EQ(runner().sync_state.retry.next_at, 0u);

  runner().schedule.requests.clear_halt = true;
  auto r3 = result(skipped);
  r3->state.retry.halted = Halt::group_join_unfinished();
  finish(r3);
  EXPECT_EQ(runner().sync_state.retry.halted, Halt::group_join_unfinished());
}

TEST_F(FinishRound, NewerProgramWaitsTheIntervalAndRaisesTheNotice) {
  finish(failed(SyncError::message("远端同步库已被新版本升级"), 0));
  EXPECT_EQ(wait(), 900s);
  ASSERT_TRUE(runner().update_notice);
  EXPECT_EQ(runner().update_notice->text, "远端同步库已被新版本升级");
  EXPECT_EQ(runner().rounds.count, 1u);

  // A round that could publish again takes the notice away.
  finish(result(sync::RoundOutcome{}));
  EXPECT_FALSE(runner().update_notice);
}

TEST_F(FinishRound, CouldNotStartBacksOffWithoutCountingAFailure) {
  runner().sync_state.retry.failures = 2;
  finish(result(RoundNotStarted{"WebDAV 地址无效: x"}));
  EXPECT_EQ(wait(), 60s);
  EXPECT_EQ(runner().sync_state.retry.failures, 2u);
  EXPECT_EQ(runner().rounds.last->error, "WebDAV 地址无效: x");
}

TEST_F(FinishRound, LearningFailuresDelayTheNextLearningPart) {
  auto r = result(sync::RoundOutcome{});
  r->learning = LearnFailed{"坏了"};
  finish(r);
  EXPECT_EQ(runner().learning.failures, 1u);
  EXPECT_EQ(runner().learning.not_before, 1'700'000'000u + 30);
  EXPECT_NE(log_.find("学习数据同步失败（30 秒后重试）: 坏了"), std::string::npos);
  auto ok = result(sync::RoundOutcome{});
  ok->learning = LearnSucceeded{};
  finish(ok);
  EXPECT_EQ(runner().learning.failures, 0u);
  EXPECT_EQ(runner().learning.not_before, 0u);
  EXPECT_EQ(runner().learning.last_ok, 1'700'000'000u);
}

TEST_F(FinishRound, OnlyTheRoundsOwnWrittenHashesAreForgotten) {
  runner().written_hashes->set("a", "h1");
  runner().written_hashes->set("b", "h2");
  auto r = result(sync::RoundOutcome{});
  r->written_snapshot = {{"a", "h1"}, {"b", "old"}};
  finish(r);
  EXPECT_EQ(runner().written_hashes->snapshot(), (std::map<std::string, std::string>{{"b", "h2"}}));
}

TEST_F(FinishRound, FormatLevelOutcomesAreLoggedAndVerifyTheToken) {
  auto r = result(sync::RoundOutcome{});
  r->format_level = FormatLevelStep{"tok", FormatHeldBack{{"old-pc", "phone"}}};
  finish(r);
  EXPECT_EQ(runner().format_check.verified_token, "tok");
  EXPECT_NE(log_.find("暂不升级远端格式：这些设备版本较旧或未知 old-pc, phone"), std::string::npos);

  auto failed_check = result(sync::RoundOutcome{});
  failed_check->format_level = FormatLevelStep{"tok2", FormatCheckFailed{"网络"}};
  finish(failed_check);
  EXPECT_EQ(runner().format_check.verified_token, "tok");
  EXPECT_NE(log_.find("检查远端格式级别失败: 网络"), std::string::npos);
}

TEST_F(FinishRound, AResultArrivingInTheStopGraceIsAppliedAndSaved) {
  auto [tx, rx] = utils::make_channel<RunnerEvent>();
  sync::RoundOutcome outcome;
  outcome.uploaded = {"a.yaml"};
  auto r = result(outcome);
  r->state.gen = 7;
  tx.send(RoundDone{r});
  run_stop_sequence(runner(), rx);
  EXPECT_FALSE(runner().schedule.running);
  EXPECT_EQ(runner().rounds.count, 1u);
  EXPECT_NE(log_.find("同步完成：上传 1"), std::string::npos);
  EXPECT_TRUE(log_.ends_with(" UTC [sync] 同步进程退出\n")) << log_;
  std::ifstream saved(t_->state_file());
  std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(sync_state_from_text(text));
  EXPECT_EQ(sync_state_from_text(text)->gen, 7u);
}

}  // namespace
}  // namespace drel::sync_service
