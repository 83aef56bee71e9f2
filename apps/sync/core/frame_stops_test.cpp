#include "sync/core/frame_stops.h"

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

ipc::ToSync settings_with(bool enabled) {
  ipc::SyncSettings settings;
  settings.enabled = enabled;
  return ipc::ToSync{ipc::SettingsMsg{settings}};
}

ipc::ToSync command(ipc::CommandOp op) { return ipc::ToSync{ipc::CommandMsg{1, op, nullptr}}; }

// Only frames that end what the service is doing raise the flag: a command in hand must not be
// stopped by settings that leave sync off, or by any other command.
TEST(StopWatch, RaisesTheFlagForShutdownClearConfigAndSyncTurnedOff) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto stops = std::make_shared<FrameStops>();
  StopWatch watch(flag, stops, true);
  const struct {
    ipc::ToSync message;
    bool stops;
  } frames[] = {
      {command(ipc::CommandOp::TestConnection), false},
      {settings_with(true), false},
      {settings_with(false), true},   // turned off
      {settings_with(false), false},  // already off
      {command(ipc::CommandOp::SyncNow), false},
      {command(ipc::CommandOp::ClearConfig), true},
      {ipc::ToSync{ipc::ShutdownMsg{}}, true},
  };
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    flag->store(false);
    EXPECT_EQ(watch.look_at(frames[i].message), frames[i].stops) << i;
    EXPECT_EQ(flag->load(), frames[i].stops) << i;
    if (frames[i].stops) stops->handled();
  }
}

TEST(FrameStops, TheFlagStaysUpUntilEveryFrameThatRaisedItIsHandled) {
  std::atomic<bool> flag = false;
  FrameStops stops;
  stops.raise(flag);
  stops.raise(flag);
  stops.handled();
  stops.lower(flag);
  EXPECT_TRUE(flag.load());
  stops.handled();
  stops.lower(flag);
  EXPECT_FALSE(flag.load());
}

}  // namespace
}  // namespace drel::sync_service
