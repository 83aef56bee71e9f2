/*
 * Pins the priority of the name sources, the source reported for each, and the shape of random and
 * portable ids. The machine name is always injected, so results do not depend on the computer
 * running the tests.
 */
#include "sync/identity/device_id.h"

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

MachineNameSource machine(std::optional<std::string> name) {
  return [name] { return name; };
}

TEST(ChooseDeviceId, OrderOfSources) {
  auto chosen = choose_device_id("  My PC ", "", "", false, machine("DESKTOP-AB12"));
  EXPECT_EQ(chosen.id, "my-pc");
  EXPECT_EQ(chosen.source, IdSource::Name);

  chosen = choose_device_id("", "", "", false, machine("DESKTOP-AB12"));
  EXPECT_EQ(chosen.id, "desktop-ab12");
  EXPECT_EQ(chosen.source, IdSource::Host);

  // Model and machine name both give slugs here; the model wins because it is tried first.
  chosen = choose_device_id("书房电脑", "", "Surface Pro", false, machine("X"));
  EXPECT_EQ(chosen.id, "surface-pro");
  EXPECT_EQ(chosen.source, IdSource::Model);

  // The device name gives no slug, so the choice moves on to the platform's name, still ahead of
  // machine "X".
  chosen = choose_device_id("书房电脑", "Galaxy", "", false, machine("X"));
  EXPECT_EQ(chosen.id, "galaxy");
  EXPECT_EQ(chosen.source, IdSource::DeviceName);
}

TEST(ChooseDeviceId, GenericMachineNamesCountAsRandom) {
  auto chosen = choose_device_id("", "", "", false, machine("LOCALHOST"));
  EXPECT_EQ(chosen.id, "localhost");
  EXPECT_EQ(chosen.source, IdSource::Random);
  chosen = choose_device_id("", "", "", false, machine("MacBook Pro"));
  EXPECT_EQ(chosen.id, "macbook-pro");
  EXPECT_EQ(chosen.source, IdSource::Random);
}

TEST(ChooseDeviceId, NoSlugGivesARandomCode) {
  auto chosen = choose_device_id("", "", "", false, machine("电脑"));
  EXPECT_EQ(chosen.id.size(), 4u);
  EXPECT_EQ(chosen.source, IdSource::Random);
  chosen = choose_device_id("", "", "", true, machine(std::nullopt));
  // Four characters of random code plus the nine of "-portable".
  EXPECT_EQ(chosen.id.size(), 13u);
  EXPECT_TRUE(chosen.id.ends_with("-portable"));
  EXPECT_EQ(chosen.source, IdSource::Random);
}

TEST(ChooseDeviceId, PortableInstallations) {
  auto chosen = choose_device_id("surface laptop studio 2", "", "", true, machine(std::nullopt));
  // The name is cut to "surface-laptop" before the suffix: 14 + 9 = 23 characters.
  EXPECT_EQ(chosen.id, "surface-laptop-portable");
  EXPECT_EQ(chosen.source, IdSource::Name);
}

}  // namespace
}  // namespace drel::sync_service
