/*
 * Drives the dispatcher with hand-made events and checks the runner's fields, the messages sent on
 * the fake link and the presence of the state file. Running rounds and usage queries are simulated
 * by setting their `running` flags, so no background work is needed to reach the busy paths. The
 * cases cover the busy gate, the order of status and reply, settings frames, and the raising and
 * lowering of the cancel flag.
 */
#include "sync/main_loop/dispatch.h"

#include <gtest/gtest.h>

#include "sync/commands/command_table.h"
#include "sync/runner/testing/test_runner.h"

namespace drel::sync_service {
namespace {

using ipc::CommandOp;
using testing::TestRunner;

// Goes in through `dispatch_event`, not `run_command`, so the tests cover the whole route of a
// command frame. The arguments are null, so an op that needs some may fail for that reason.
void command(Runner& runner, std::uint64_t id, CommandOp op) {
  dispatch_event(runner, FromCore{ipc::ToSync{ipc::CommandMsg{id, op, nullptr}}});
}

// The ops a running round must not refuse. The test below expects the busy text from every op
// outside this set, so a new op that is not gated has to be listed here.
const std::set<CommandOp> kAlwaysRuns = {CommandOp::SyncNow,     CommandOp::TestConnection, CommandOp::ExportKey,
                                         CommandOp::ListDevices, CommandOp::ExportLink,     CommandOp::InspectLink,
                                         CommandOp::LoginStart,  CommandOp::LoginCallback,  CommandOp::LoginCancel};

TEST(BusyGate, RoundRunningRefusesEveryStateChangingOp) {
  TestRunner t;
  t.runner().schedule.running = true;
  // Walks the whole enum by number, so a newly added op is tested without touching the loop. The
  // index doubles as the command id, which ties each reply to its own command.
  for (std::size_t i = 0; i < ipc::kCommandOpCount; ++i) {
    const auto op = static_cast<CommandOp>(i);
    t.link().clear();
    command(t.runner(), i, op);
    auto replies = t.link().replies();
    ASSERT_EQ(replies.size(), 1u) << ipc::command_op_name(op);
    EXPECT_EQ(replies[0].id, i);
    if (kAlwaysRuns.contains(op)) {
      // Only the busy text is ruled out: with null arguments and a bare runner the handler may
      // well fail with another error.
      EXPECT_NE(replies[0].error, kBusyText) << ipc::command_op_name(op);
    } else {
      EXPECT_EQ(replies[0].error, kBusyText) << ipc::command_op_name(op);
    }
  }
}

TEST(BusyGate, UsageRunningSparesRefreshUsage) {
  TestRunner t;
  t.runner().usage.running = true;
  command(t.runner(), 1, CommandOp::RefreshUsage);
  command(t.runner(), 2, CommandOp::CreateKey);
  command(t.runner(), 3, CommandOp::ExportKey);
  auto replies = t.link().replies();
  ASSERT_EQ(replies.size(), 3u);
  // The gate let this op through, and its handler answered that a query is already under way. That
  // is a result, not an error, unlike the refusal of the next command.
  EXPECT_EQ(replies[0].result, (utils::json::Value{{"busy", true}, {"queued", false}}));
  EXPECT_EQ(replies[1].error, kBusyText);
  EXPECT_NE(replies[2].error, kBusyText);
}

// The block is lifted only by a command that passes a `Gated` or `GatedByRoundOnly` gate. The four
// commands show in turn an op that runs and keeps it, an ungated op, a refused op, and finally one
// that lifts it.
TEST(BusyGate, GatedOpsLiftTheSaveBlockExceptClearConfig) {
  TestRunner t;
  t.runner().state_save_blocked = true;
  command(t.runner(), 1, CommandOp::ClearConfig);
  EXPECT_TRUE(t.runner().state_save_blocked);
  command(t.runner(), 2, CommandOp::ExportKey);
  EXPECT_TRUE(t.runner().state_save_blocked);
  t.runner().schedule.running = true;
  command(t.runner(), 3, CommandOp::CreateKey);  // refused: nothing changes
  EXPECT_TRUE(t.runner().state_save_blocked);
  t.runner().schedule.running = false;
  command(t.runner(), 4, CommandOp::RefreshUsage);
  EXPECT_FALSE(t.runner().state_save_blocked);
}

TEST(CommandPath, StatusIsPublishedBeforeTheReply) {
  TestRunner t;
  command(t.runner(), 5, CommandOp::SyncNow);
  auto sent = t.link().sent();
  ASSERT_EQ(sent.size(), 2u);  // the first status of this runner, then the reply
  EXPECT_TRUE(std::holds_alternative<ipc::StatusMsg>(sent[0].body));
  EXPECT_TRUE(std::holds_alternative<ipc::CommandReplyMsg>(sent[1].body));
  command(t.runner(), 6, CommandOp::SyncNow);
  // The list was not cleared, so this is the two earlier messages plus one reply.
  EXPECT_EQ(t.link().sent().size(), 3u);  // nothing changed: the reply alone
}

TEST(Dispatch, SecondHelloAndStrayReplyAreDropped) {
  TestRunner t;
  ipc::HelloMsg hello;
  // Differs from the runner's own settings, so a hello applied by mistake would show in the check
  // below.
  hello.settings.enabled = true;
  dispatch_event(t.runner(), FromCore{ipc::ToSync{hello}});
  dispatch_event(t.runner(), FromCore{ipc::ToSync{ipc::ReplyMsg{1, std::nullopt, std::nullopt}}});
  EXPECT_FALSE(t.runner().settings.enabled);
  EXPECT_TRUE(t.link().sent().empty());
}

ipc::SyncSettings webdav_settings() {
  ipc::SyncSettings s;
  s.enabled = true;
  s.backend = ipc::Backend{ipc::WebdavBackend{"https://dav", "u"}};
  return s;
}

TEST(SettingsChange, IdenticalSettingsChangeNothing) {
  TestRunner t(webdav_settings());
  dispatch_event(t.runner(), FromCore{ipc::ToSync{ipc::SettingsMsg{webdav_settings()}}});
  EXPECT_TRUE(t.link().sent().empty());
  // The missing file is the proof that nothing was saved: a test runner starts without one.
  EXPECT_FALSE(std::filesystem::exists(t.state_file()));
}

TEST(SettingsChange, ChangedSettingsLiftTheHaltSaveAndScheduleSoon) {
  TestRunner t(webdav_settings());
  t.runner().sync_state.retry.halted = halt_from_text("检测到大批量删除");
  // Any value but zero will do; it shows that lifting the halt also drops the stored retry time.
  t.runner().sync_state.retry.next_at = 99;
  auto settings = webdav_settings();
  settings.interval_min = 30;
  const auto before = std::chrono::steady_clock::now();
  dispatch_event(t.runner(), FromCore{ipc::ToSync{ipc::SettingsMsg{settings}}});
  EXPECT_EQ(t.runner().settings.interval_min, 30u);
  EXPECT_FALSE(t.runner().sync_state.retry.halted);
  EXPECT_EQ(t.runner().sync_state.retry.next_at, 0u);
  EXPECT_TRUE(std::filesystem::exists(t.state_file()));
  // The exact moment of the call is unknown, so the two-second delay is checked from both sides:
  // counted from before the call as the lower bound and from after it as the upper.
  EXPECT_GE(t.runner().schedule.next_at, before + std::chrono::seconds(2));
  EXPECT_LE(t.runner().schedule.next_at, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  EXPECT_EQ(t.link().statuses().size(), 1u);
}

// Two exceptions to the lift. A halt for an unfinished group join survives a settings change
// together with its retry time. While a round runs, the lift is only noted as a request, and the
// state is neither changed nor saved.
TEST(SettingsChange, GroupJoinHaltStaysAndARunningRoundDefersTheLift) {
  TestRunner t(webdav_settings());
  t.runner().sync_state.retry.halted = Halt::group_join_unfinished();
  t.runner().sync_state.retry.next_at = 99;
  auto settings = webdav_settings();
  // Some field has to differ, or the frame would be dropped as identical before the halt is looked
  // at.
  settings.mode = ipc::SyncMode::Manual;
  dispatch_event(t.runner(), FromCore{ipc::ToSync{ipc::SettingsMsg{settings}}});
  EXPECT_EQ(t.runner().sync_state.retry.halted, Halt::group_join_unfinished());
  EXPECT_EQ(t.runner().sync_state.retry.next_at, 99u);

  TestRunner running(webdav_settings());
  running.runner().schedule.running = true;
  running.runner().sync_state.retry.halted = Halt::error("x");
  dispatch_event(running.runner(), FromCore{ipc::ToSync{ipc::SettingsMsg{settings}}});
  EXPECT_TRUE(running.runner().schedule.requests.clear_halt);
  EXPECT_EQ(running.runner().sync_state.retry.halted, Halt::error("x"));
  EXPECT_FALSE(std::filesystem::exists(running.state_file()));
}

// With saving blocked, a settings change builds a fresh state: the id comes from the device name
// ("Laptop 2" gives "laptop-2") and the counter falls from 7 to 0. The block itself stays, so even
// this new state is not written.
TEST(SettingsChange, AfterAClearedConfigurationTheStateStartsOver) {
  TestRunner t;
  t.runner().state_save_blocked = true;
  t.runner().sync_state.lamport = 7;
  ipc::SyncSettings settings;
  settings.device_name = "Laptop 2";
  dispatch_event(t.runner(), FromCore{ipc::ToSync{ipc::SettingsMsg{settings}}});
  EXPECT_EQ(t.runner().sync_state.device, "laptop-2");
  EXPECT_EQ(t.runner().sync_state.id_source, IdSource::Name);
  EXPECT_EQ(t.runner().sync_state.lamport, 0u);
  EXPECT_TRUE(t.runner().state_save_blocked);
  EXPECT_FALSE(std::filesystem::exists(t.state_file()));
}

// A round may be stuck in a listing that a store keeps feeding: turning sync off and clearing
// the configuration end it at its next request; nothing else does, and without a round they
// cancel nothing later work would see.
TEST(RoundCancel, SyncTurnedOffAndClearConfigEndTheRunningRound) {
  // Builds an action that sends the usual settings with one change applied, so each case differs
  // from the runner's settings in that field alone.
  auto settings_with = [](auto change) {
    return [change](Runner& r) {
      auto settings = webdav_settings();
      change(settings);
      dispatch_event(r, FromCore{ipc::ToSync{ipc::SettingsMsg{settings}}});
    };
  };
  auto sync_off = settings_with([](ipc::SyncSettings& s) { s.enabled = false; });
  auto other_setting = settings_with([](ipc::SyncSettings& s) { s.interval_min = 30; });
  struct Case {
    std::string name;
    bool round_running;
    std::function<void(Runner&)> act;
    bool cancels;
  };
  // The flag must go up only when both hold: a round is running, and the event is one of the two
  // that stop it. Each false case leaves out one of these.
  const std::vector<Case> cases = {
      {"sync off during a round", true, sync_off, true},
      {"sync off without a round", false, sync_off, false},
      {"another setting during a round", true, other_setting, false},
      {"clear_config during a round", true, [](Runner& r) { command(r, 1, CommandOp::ClearConfig); }, true},
      {"another refused command during a round", true, [](Runner& r) { command(r, 1, CommandOp::CreateKey); }, false},
  };
  for (const auto& c : cases) {
    TestRunner t(webdav_settings());
    t.runner().schedule.running = c.round_running;
    c.act(t.runner());
    EXPECT_EQ(t.runner().cancel->load(), c.cancels) << c.name;
    // Settings frames get no reply, so this checks only the command cases, where the refusal must
    // be reported even if the round was cancelled.
    for (const auto& reply : t.link().replies()) EXPECT_EQ(reply.error, kBusyText) << c.name;
  }
}

TEST(RoundCancel, TheRoundsEndLowersTheFlag) {
  TestRunner t(webdav_settings());
  t.runner().schedule.running = true;
  command(t.runner(), 1, CommandOp::ClearConfig);
  ASSERT_TRUE(t.runner().cancel->load());
  // The event carries no result, yet the round still counts as ended: both the running flag and
  // the cancel flag go down.
  dispatch_event(t.runner(), RoundDone{nullptr});
  EXPECT_FALSE(t.runner().schedule.running);
  EXPECT_FALSE(t.runner().cancel->load());
  // Asked again, the command gets through.
  t.link().clear();
  command(t.runner(), 2, CommandOp::ClearConfig);
  ASSERT_EQ(t.link().replies().size(), 1u);
  EXPECT_NE(t.link().replies()[0].error, kBusyText);
}

// The frame reader raised the flag for a stopping frame while a command held the main thread:
// once that frame is handled the flag goes down, unless a round it stopped is still out (its end
// lowers it) or another such frame still waits.
TEST(RoundCancel, AFrameThatRaisedTheFlagLowersItOnceHandled) {
  // Plays both threads in order: the watch sees the frame first and raises the flag, then the
  // frame is dispatched, marked as having raised it.
  auto clear_config = [](Runner& r) {
    StopWatch(r.cancel, r.frame_stops, true).look_at(ipc::ToSync{ipc::CommandMsg{1, CommandOp::ClearConfig, nullptr}});
    dispatch_event(r, FromCore{ipc::ToSync{ipc::CommandMsg{1, CommandOp::ClearConfig, nullptr}}, true});
  };
  TestRunner idle(webdav_settings());
  clear_config(idle.runner());
  EXPECT_FALSE(idle.runner().cancel->load());

  TestRunner running(webdav_settings());
  running.runner().schedule.running = true;
  clear_config(running.runner());
  EXPECT_TRUE(running.runner().cancel->load());
  dispatch_event(running.runner(), RoundDone{nullptr});
  EXPECT_FALSE(running.runner().cancel->load());

  TestRunner two(webdav_settings());
  // Adds a raise that no dispatched frame answers. Handling the one real frame takes back only its
  // own raise, so the flag stays up.
  two.runner().frame_stops->raise(*two.runner().cancel);  // a second frame, not yet handled
  clear_config(two.runner());
  EXPECT_TRUE(two.runner().cancel->load());
}

}  // namespace
}  // namespace drel::sync_service
