// A round holds one file at a time: uploads read each file when they store it, and contents
// waiting for the folder go to temporary files past a limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/engine/held_contents.h"
#include "drel-sync/engine/testing/device.h"
#include "drel-utils/testing/temp_folder.h"

namespace drel::test {
namespace {

using ::testing::ElementsAre;

constexpr std::uint64_t kNow = 1'700'000'000;

// A folder that notes how the batch handed its contents over.
class CountingFolder : public MemoryLocalStore {
 public:
  Result<void> apply_batch(const std::vector<sync::FileWrite>& writes, const std::vector<std::string>& executable,
                           const std::vector<std::string>& deletes, const std::function<void()>& taken) override {
    for (const sync::FileWrite& write : writes) {
      if (!write.spilled.empty()) {
        ++spilled;
        EXPECT_TRUE(std::filesystem::exists(write.spilled));
      }
    }
    return MemoryLocalStore::apply_batch(writes, executable, deletes, taken);
  }
  int spilled = 0;
};

TEST(HeldMemory, DownloadsPastTheLimitWaitInTemporaryFiles) {
  MemoryBackend store{kNow};
  ASSERT_TRUE(sync::init_remote_store(store, test_key(1)));
  Device a("pc-a");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) a.folder.set(name, std::string(name) + " holds ten");
  ASSERT_TRUE(a.sync(store, kNow));

  utils::testing::TempFolder state_folder;
  CountingFolder folder;
  sync::RoundState state;
  state.device = "pc-b";
  sync::RoundOptions options;
  options.group = "g";
  options.now = kNow;
  sync::RoundEnvironment environment;
  environment.spill_folder = state_folder.path();
  environment.held_in_memory = 20;  // one file fits, the others spill
  auto outcome =
      sync::sync_round(store, {"g", sync::DeviceKind::Desktop}, folder, state, test_key(1), options, environment);
  ASSERT_TRUE(outcome) << sync::log_text(outcome.error());
  EXPECT_THAT(outcome->downloaded, ElementsAre("a.txt", "b.txt", "c.txt"));
  EXPECT_EQ(folder.spilled, 2);
  EXPECT_EQ(folder.content("c.txt"), "c.txt holds ten");
  EXPECT_TRUE(std::filesystem::is_empty(state_folder.path()));
}

TEST(HeldMemory, AFileChangedBeforeItIsStoredWaitsForTheNextRound) {
  MemoryBackend store{kNow};
  ASSERT_TRUE(sync::init_remote_store(store, test_key(1)));
  Device a("pc-a");
  a.folder.set("a.txt", "first");
  a.folder.set("b.txt", "second");
  // The user saves b.txt again between the scan and the upload.
  store.set_hook([&](StorageOp op, std::string_view) {
    if (op == StorageOp::Stat) a.folder.set("b.txt", "second, saved again");
  });
  auto outcome = a.sync(store, kNow);
  store.set_hook({});
  ASSERT_TRUE(outcome) << sync::log_text(outcome.error());
  EXPECT_THAT(outcome->uploaded, ElementsAre("a.txt"));
  EXPECT_FALSE(a.state.files.contains("b.txt"));
  EXPECT_FALSE(store.peek(blob_key_of("second")));

  auto next = a.sync(store, kNow);
  ASSERT_TRUE(next);
  EXPECT_THAT(next->uploaded, ElementsAre("b.txt"));
  Device b("pc-b");
  ASSERT_TRUE(b.sync(store, kNow));
  EXPECT_EQ(b.folder.content("b.txt"), "second, saved again");
}

}  // namespace
}  // namespace drel::test
