#include "drel-platform/machine_name.h"

#include <gtest/gtest.h>

namespace drel::platform {
namespace {

TEST(MachineName, VariableWinsWheneverSet) {
  EXPECT_EQ(machine_name_from(" DESKTOP-AB12\t", "host.example"), "DESKTOP-AB12");
  // A set but blank or broken variable means no name; the host name is not consulted.
  EXPECT_EQ(machine_name_from("  ", "host"), std::nullopt);
  EXPECT_EQ(machine_name_from("\u3000", "host"), std::nullopt);
  EXPECT_EQ(machine_name_from("bad\xff", "host"), std::nullopt);
}

TEST(MachineName, HostNameFirstLabelWhenVariableUnset) {
  EXPECT_EQ(machine_name_from(std::nullopt, "studio.local.lan"), "studio");
  EXPECT_EQ(machine_name_from(std::nullopt, " box "), "box");
  EXPECT_EQ(machine_name_from(std::nullopt, ".hidden"), std::nullopt);
  EXPECT_EQ(machine_name_from(std::nullopt, "\xc3"), std::nullopt);
  EXPECT_EQ(machine_name_from(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace drel::platform
