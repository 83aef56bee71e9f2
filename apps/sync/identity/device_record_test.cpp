/*
 * Checks the record's contents and the rule for writing it again, using times placed on either
 * side of an hour boundary.
 */
#include "sync/identity/device_record.h"

#include <gtest/gtest.h>

#include "sync/local/state_file.h"

namespace drel::sync_service {
namespace {

TEST(DevicePublication, BuildsTheRecordFromTheState) {
  SyncState state = new_sync_state("pc", IdSource::Name);
  state.group = "";
  state.group_name = "家";
  state.group_name_at = 42;
  sync::DeviceInfo info = build_device_info("书房", state, 1000);
  // The literals pin this program's platform, version and format level, so changing one of those
  // constants fails here. Group "pc" is the device id standing in.
  EXPECT_EQ(info, (sync::DeviceInfo{"书房", "windows", "0.136.0", {"files"}, 1000, "pc", "家", 42, 2}));
  state.group = "home";
  EXPECT_EQ(build_device_info("书房", state, 1000).group, "home");
}

TEST(DevicePublication, DueWhenAnythingButTheTimeChangedOrHourlyInANewHour) {
  SyncState state = new_sync_state("pc", IdSource::Name);
  sync::DeviceInfo at = build_device_info("n", state, 7199);
  EXPECT_TRUE(device_info_due(std::nullopt, at, false));
  EXPECT_TRUE(device_info_due(at, build_device_info("n", state, 7200), true));
  EXPECT_FALSE(device_info_due(at, build_device_info("n", state, 7200), false));
  sync::DeviceInfo hour = build_device_info("n", state, 7200);
  // 7200 and 10799 both fall in hour 2, so nothing is due although 3599 seconds have passed.
  EXPECT_FALSE(device_info_due(hour, build_device_info("n", state, 10799), true));
  EXPECT_TRUE(device_info_due(hour, build_device_info("other", state, 7200), false));
  sync::DeviceInfo caps = hour;
  caps.caps.push_back("x");
  EXPECT_TRUE(device_info_due(hour, caps, false));
}

}  // namespace
}  // namespace drel::sync_service
