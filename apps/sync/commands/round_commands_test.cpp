/*
 * Drives the two round commands directly on a prepared runner and checks the reply together with
 * the requests they leave in the schedule; no round is run here. Running rounds are imitated by
 * setting the schedule's flags and the finished count, from which tickets follow: the running or
 * next round is count + 1, and one queued behind a running round is count + 2.
 */
#include "sync/commands/round_commands.h"

#include <gtest/gtest.h>

#include "sync/commands/testing/command_fixture.h"

namespace drel::sync_service {
namespace {

using testing::CommandFixture;
using utils::json::Value;

// Everything a round needs, so only the case under test differs.
class ReadyRunner : public CommandFixture {
 public:
  // The storage backend and the enabled switch already come from the fixture; the cases below take
  // single pieces away again.
  ReadyRunner() {
    with_password();
    with_key();
    runner().sync_state.identity_confirmed = true;
  }
};

// Each row spoils one requirement of an otherwise ready runner, and both kinds of request must
// fail with the same text. The last row shows that an unfinished group join also refuses a manual
// request, which would lift other halts.
TEST(SyncNow, RefusesUntilEverythingARoundNeedsIsThere) {
  struct Case {
    std::function<void(Runner&)> spoil;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {[](Runner& r) { r.settings.backend.reset(); }, "尚未配置存储后端"},
           {[](Runner& r) { r.settings.backend = ipc::Backend{ipc::UnknownBackend{}}; },
            "这种存储类型需要更新版本的岚墨输入法，请升级，或重新配置存储"},
           {[](Runner& r) { r.settings.enabled = false; }, "同步未启用或尚未配置存储后端"},
           {[](Runner& r) { r.secrets.password.reset(); }, "尚未保存存储凭据"},
           {[](Runner& r) { r.secrets.dek.reset(); }, "尚未生成或粘贴同步密钥"},
           {[](Runner& r) { r.sync_state.identity_confirmed = false; }, "请先确认本机身份"},
           {[](Runner& r) { r.sync_state.retry.halted = Halt::group_join_unfinished(); }, "加入设备组未完成，请重试"},
       }) {
    for (bool automatic : {false, true}) {
      ReadyRunner f;
      c.spoil(f.runner());
      Value args = {{"auto", automatic}};
      EXPECT_EQ(f.run(handle_sync_now, args), std::unexpected(c.error));
      // A refusal must leave no request behind, or a round would start once the missing piece is
      // supplied.
      EXPECT_FALSE(f.runner().schedule.requests.manual || f.runner().schedule.requests.automatic);
    }
  }
}

// Anything but a JSON true under the exact key "auto" counts as manual, including arguments that
// are no object at all.
TEST(SyncNow, OnlyJsonTrueAsksForAnAutomaticRound) {
  for (Value args : {Value(nullptr), Value::array({true}), Value{{"auto", "true"}}, Value{{"auto", 1}},
                     Value{{"auto", false}}, Value{{"Auto", true}}}) {
    ReadyRunner f;
    // Four finished rounds make the next one number 5; the fresh runner further down has none and
    // answers 1.
    f.runner().rounds.count = 4;
    EXPECT_EQ(f.run(handle_sync_now, args), (Value{{"queued", true}, {"ticket", 5}})) << args.dump();
    EXPECT_TRUE(f.runner().schedule.requests.manual) << args.dump();
    EXPECT_FALSE(f.runner().schedule.requests.automatic);
  }
  ReadyRunner f;
  EXPECT_EQ(f.run(handle_sync_now, {{"auto", true}}), (Value{{"queued", true}, {"ticket", 1}}));
  EXPECT_TRUE(f.runner().schedule.requests.automatic);
  EXPECT_FALSE(f.runner().schedule.requests.manual);
}

// The automatic request is turned away without a ticket and leaves the halt alone. The manual one
// clears the halt and sets the waiting time from 999 to 0, but keeps the first field at 3.
TEST(SyncNow, AHaltStopsAutomaticRequestsAndAManualOneLiftsIt) {
  ReadyRunner f;
  f.runner().sync_state.retry = RetryState{3, 999, halt_from_text("检测到大批量删除：…"), std::nullopt};
  EXPECT_EQ(f.run(handle_sync_now, {{"auto", true}}), (Value{{"queued", false}, {"halted", true}}));
  EXPECT_FALSE(f.runner().schedule.requests.automatic);
  EXPECT_EQ(f.run(handle_sync_now), (Value{{"queued", true}, {"ticket", 1}}));
  EXPECT_EQ(f.runner().sync_state.retry, (RetryState{3, 0, std::nullopt, std::nullopt}));
  EXPECT_FALSE(f.runner().schedule.requests.mass_delete_confirmed);  // the guard judges the next round again
}

// With 7 rounds finished the running one is number 8. A manual request behind an automatic round
// is served by number 9, and asking twice gives the same ticket, as no second round is stacked up.
// Behind a manual round it shares number 8.
TEST(SyncNow, DuringARound) {
  // A round serving only automatic requests: a manual request queues one more, every time.
  ReadyRunner f;
  f.runner().schedule.running = true;
  f.runner().schedule.running_is_auto = true;
  f.runner().rounds.count = 7;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(f.run(handle_sync_now), (Value{{"queued", true}, {"ticket", 9}}));
    EXPECT_TRUE(f.runner().schedule.requests.manual);
    // The running round may still set a halt, so lifting it is asked of the schedule instead of
    // being done on the state at once.
    EXPECT_TRUE(f.runner().schedule.requests.clear_halt);
  }
  // A round started for a manual request covers another.
  ReadyRunner m;
  m.runner().schedule.running = true;
  // The flag for an automatic round keeps its default of false here, which marks this round as a
  // manual one.
  m.runner().rounds.count = 7;
  EXPECT_EQ(m.run(handle_sync_now), (Value{{"queued", false}, {"busy", true}, {"ticket", 8}}));
  EXPECT_TRUE(m.runner().schedule.requests.clear_halt);
  EXPECT_FALSE(m.runner().schedule.requests.manual);
  // Automatic requests never ask for a rerun.
  ReadyRunner a;
  a.runner().schedule.running = true;
  a.runner().schedule.running_is_auto = true;
  EXPECT_EQ(a.run(handle_sync_now, {{"auto", true}}), (Value{{"queued", false}, {"busy", true}, {"ticket", 1}}));
  EXPECT_FALSE(a.runner().schedule.requests.clear_halt || a.runner().schedule.requests.manual ||
               a.runner().schedule.requests.automatic);
}

// The manual round asked for during an automatic one need not wait for it: a store that keeps
// listing would hold it for ever. A request the running round serves cancels nothing.
TEST(SyncNow, AManualRequestEndsARunningAutomaticRound) {
  struct Case {
    bool running_is_auto;
    bool automatic;
    bool cancels;
  };
  // The rows are a manual request during an automatic round, a manual one during a manual round,
  // and an automatic one during an automatic round; just the first sets the cancel flag.
  for (const Case& c : {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
    ReadyRunner f;
    f.runner().schedule.running = true;
    f.runner().schedule.running_is_auto = c.running_is_auto;
    ASSERT_TRUE(f.run(handle_sync_now, {{"auto", c.automatic}}));
    EXPECT_EQ(f.runner().cancel->load(), c.cancels) << c.running_is_auto << c.automatic;
  }
  // Without a round there is nothing to end.
  ReadyRunner idle;
  // A cancel flag set while idle could end the very round this request asks for.
  ASSERT_TRUE(idle.run(handle_sync_now));
  EXPECT_FALSE(idle.runner().cancel->load());
}

// Both wordings in the first loop are recognised as a mass-deletion halt. In the second loop no
// halt, a cut-off wording and a group-join halt are refused, and the halt must stay exactly as it
// was.
TEST(ConfirmMassDelete, LiftsOnlyAMassDeletionHalt) {
  const std::string guard = "检测到大批量删除：本次将删除 40 个文件（已同步共 50 个），请确认本机用户目录完好后再继续";
  for (std::string halt : {guard, std::string("本轮删除过多，为防误删已暂停")}) {
    ReadyRunner f;
    f.runner().sync_state.retry = RetryState{2, 77, halt_from_text(halt), std::nullopt};
    EXPECT_EQ(f.run(handle_confirm_mass_delete), (Value{{"queued", true}}));
    // The waiting time drops from 77 to 0 so the confirmed round can start without delay, while
    // the first field keeps its 2.
    EXPECT_EQ(f.runner().sync_state.retry, (RetryState{2, 0, std::nullopt, std::nullopt}));
    EXPECT_TRUE(f.runner().schedule.requests.mass_delete_confirmed);
    // Confirming also asks for a manual round, so the user need not send a second command.
    EXPECT_TRUE(f.runner().schedule.requests.manual);
    EXPECT_TRUE(std::filesystem::exists(f.test_runner().state_file()));
  }
  for (std::optional<Halt> halt : {std::optional<Halt>(), std::optional<Halt>(halt_from_text("检测到大批量")),
                                   std::optional<Halt>(halt_from_text("加入设备组未完成，请重试"))}) {
    ReadyRunner f;
    f.runner().sync_state.retry.halted = halt;
    EXPECT_EQ(f.run(handle_confirm_mass_delete), std::unexpected(std::string("当前没有等待确认的大批量删除")));
    EXPECT_EQ(f.runner().sync_state.retry.halted, halt);
    EXPECT_FALSE(f.runner().schedule.requests.mass_delete_confirmed || f.runner().schedule.requests.manual);
  }
}

}  // namespace
}  // namespace drel::sync_service
