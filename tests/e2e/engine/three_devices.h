#pragma once
// Three simulated devices over one memory store, with the rounds that stop part way which
// the scenarios of lost and partial rounds share.
#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/engine/testing/device.h"

namespace drel::test {

class ThreeDevicesTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNow = 1'700'000'000;

  void SetUp() override { ASSERT_TRUE(sync::init_remote_store(store, test_key(1))); }

  void sync_ok(Device& device) {
    auto outcome = device.sync(store, kNow);
    ASSERT_TRUE(outcome) << device.id() << ": " << sync::log_text(outcome.error());
  }

  // Whether a file other than `path` in the device's folder holds `content`: a kept copy.
  static bool holds_copy_of(Device& device, const std::string& path, const std::string& content) {
    for (const auto& [other, bytes] : device.folder.files())
      if (other != path && bytes == content) return true;
    return false;
  }

  // A round whose state the service never saves.
  void sync_and_lose_state(Device& device) {
    sync::RoundState saved = device.state;
    sync_ok(device);
    device.state = std::move(saved);
  }

  // A round that takes its batch into the folder and dies before its record says so, its
  // state never saved.
  void killed_after_batch(Device& device) {
    device.journal.fail_write("killed", 1);
    sync_and_lose_state(device);
  }

  // A round killed while the core hears of its batch: the folder holds the batch and the
  // record says so, the state is never saved.
  void killed_while_the_core_hears(Device& device) {
    sync::RoundState saved = device.state;
    device.folder.fail_after_next_batch("killed");
    (void)device.sync(store, kNow);
    device.folder.clear_apply_failure();
    device.state = std::move(saved);
  }

  // A round that publishes and dies before its batch begins, its state never saved. (A batch
  // with nothing to write ends at the record that the folder took it.)
  void killed_before_batch(Device& device) {
    sync::RoundState saved = device.state;
    device.journal.fail_began("killed");
    device.journal.fail_write("killed", 1);
    (void)device.sync(store, kNow);
    device.journal.clear_failure();
    device.state = std::move(saved);
  }

  // A round killed inside its batch: the folder takes none of it (it refuses the first
  // write), and neither the record nor the state says so afterwards.
  void killed_inside_batch(Device& device) {
    sync::RoundState saved = device.state;
    device.folder.fail_next_apply("killed");
    device.journal.fail_write("killed", 1);
    ASSERT_FALSE(device.sync(store, kNow));
    device.folder.clear_apply_failure();
    device.journal.clear_failure();
    device.state = std::move(saved);
  }

  void expect_everywhere(std::string_view text) {
    for (Device* device : {&a, &b, &c}) EXPECT_EQ(device->folder.content("f.toml"), text) << device->id();
  }

  MemoryBackend store{kNow};
  Device a{"pc-a"}, b{"pc-b"}, c{"pc-c"};
};

}  // namespace drel::test
