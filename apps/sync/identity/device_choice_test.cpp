/*
 * Checks the fallback order, steering the machine name through the COMPUTERNAME environment
 * variable.
 */
#include "sync/identity/device_choice.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

TEST(DisplayDeviceName, SettingThenPlatformNamesThenMachine) {
  ::setenv("COMPUTERNAME", " DESKTOP-AB12 ", 1);
  EXPECT_EQ(display_device_name("  书房  ", "plat", "model"), "书房");
  EXPECT_EQ(display_device_name(" ", "", " model "), "model");
  EXPECT_EQ(display_device_name("", "", ""), "DESKTOP-AB12");
  ::setenv("COMPUTERNAME", "  ", 1);
  // A machine name of nothing but spaces counts as missing, which leaves the fixed text.
  EXPECT_EQ(display_device_name("", "", ""), "未命名设备");
  ::unsetenv("COMPUTERNAME");
}

}  // namespace
}  // namespace drel::sync_service
