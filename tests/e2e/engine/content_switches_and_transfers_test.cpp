// Rounds with content kinds switched off, a long upload racing a collection elsewhere, and
// a store that signs its transfers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/crypto/hash.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/engine/testing/device.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"

namespace drel::test {
namespace {

using ::testing::IsEmpty;

// The fixture's store, the signing store and the round run directly below are all given this one
// moment.
constexpr std::uint64_t kNow = 1'700'000'000;

// Time stands still until a test adds to `steady`, so half an hour can pass inside a single put
// without waiting.
class FakeClock : public platform::Clock {
 public:
  std::chrono::system_clock::time_point now_wall() const override { return std::chrono::system_clock::time_point{}; }
  std::chrono::steady_clock::time_point now_steady() const override { return steady; }
  std::chrono::steady_clock::time_point steady{};
};

class ContentSwitchesAndTransfers : public ::testing::Test {
 protected:
  // Uses the key from which newest_manifest derives its subkey. A fatal failure here keeps the
  // test body from running.
  void SetUp() override { ASSERT_TRUE(sync::init_remote_store(store, test_key(1))); }

  // Reads exactly generation `gen`, so callers pass the device's state.gen right after a round.
  // That manifest must exist and be readable, since both results are dereferenced unchecked.
  sync::Manifest newest_manifest(const std::string& device, std::uint64_t gen) {
    auto files = sync::derive_subkey(test_key(1), sync::SubkeyPurpose::Files);
    return *sync::read_manifest(files, device, gen, *store.peek(sync::manifest_key(device, gen)));
  }

  // GoogleTest builds a new fixture for each test, so no blobs or manifests carry over between
  // tests.
  MemoryBackend store{kNow};
};

TEST_F(ContentSwitchesAndTransfers, SwitchedOffContentIsRememberedButNotPublished) {
  Device a("pc-a"), b("pc-b");
  a.folder.set("themes/t/look.yaml", "theme");
  a.folder.set("n.txt", "n");
  ASSERT_TRUE(a.sync(store));
  ASSERT_TRUE(b.sync(store));
  // State and manifests name the file with a `desktop/` prefix, while the folder calls use the
  // bare path.
  const std::string key = "desktop/themes/t/look.yaml";

  a.folder.set_excluded({"themes"});
  auto off = a.sync(store);
  ASSERT_TRUE(off);
  // The two checks belong together: the saved state keeps the entry while the published manifest
  // leaves it out. b must then read the missing key as no news, not as a deletion.
  EXPECT_TRUE(a.state.files.contains(key));
  EXPECT_FALSE(newest_manifest("pc-a", a.state.gen).files.contains(key));
  ASSERT_TRUE(b.sync(store));
  EXPECT_EQ(b.folder.content("themes/t/look.yaml"), "theme");  // nothing deleted elsewhere

  a.folder.set_excluded({});
  // Clears the log so that the blob count at the end covers only the round that switches themes
  // back on.
  store.clear_log();
  auto on = a.sync(store);
  ASSERT_TRUE(on);
  EXPECT_THAT(on->uploaded, IsEmpty());
  EXPECT_THAT(on->conflicts, IsEmpty());
  EXPECT_TRUE(newest_manifest("pc-a", a.state.gen).files.contains(key));
  // The theme's blob is still stored from the first round, so publishing its entry again needs no
  // upload.
  EXPECT_EQ(store.count(StorageOp::Put, sync::blobs_prefix()), 0u);
}

TEST_F(ContentSwitchesAndTransfers, SwitchedOffContentDoesNotCountForTheMassDeletionGuard) {
  Device a("pc-a");
  for (int i = 0; i < 30; ++i) a.folder.set("themes/t" + std::to_string(i) + ".yaml", "t" + std::to_string(i));
  for (int i = 0; i < 10; ++i) a.folder.set("f" + std::to_string(i) + ".txt", std::to_string(i));
  ASSERT_TRUE(a.sync(store));
  a.folder.set_excluded({"themes"});
  for (int i = 0; i < 10; ++i) a.folder.remove("f" + std::to_string(i) + ".txt");
  ASSERT_TRUE(a.sync(store));  // 10 deletions: below the guard's minimum whatever is counted
  // From 10 to 31 makes 22 new files. The ten f files are already gone by then, so these are all
  // the synced files outside themes.
  for (int i = 10; i < 32; ++i) a.folder.set("g" + std::to_string(i) + ".txt", "g");
  ASSERT_TRUE(a.sync(store));
  for (int i = 10; i < 32; ++i) a.folder.remove("g" + std::to_string(i) + ".txt");
  // 22 deletions of 22 synced files that take part: the 30 switched-off themes don't dilute it.
  auto outcome = a.sync(store);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, sync::SyncError::Kind::Halted);
  // Counting the themes would give 30 + 22 = 52 here instead of 22.
  EXPECT_NE(outcome.error().text.find("已同步共 22 个"), std::string::npos) << outcome.error().text;
}

TEST_F(ContentSwitchesAndTransfers, BlobsFoundPresentAreCheckedAgainAfterALongUpload) {
  Device a("pc-a"), b("pc-b");
  a.folder.set("shared.txt", "present already");
  ASSERT_TRUE(a.sync(store));
  // Same bytes as a's shared.txt under another path, so the blob b needs is already stored when
  // its round starts.
  b.folder.set("copy.txt", "present already");
  b.folder.set("new.txt", "brand new");
  FakeClock clock;
  sync::RoundEnvironment environment{&clock, &platform::system_random()};
  // While the new blob is being put, the clock jumps one second past half an hour and the other
  // blob vanishes, after the round could have found it present.
  store.set_hook([&](StorageOp op, std::string_view key) {
    if (op == StorageOp::Put && key == blob_key_of("brand new")) {
      clock.steady += std::chrono::seconds(1801);
      store.erase(blob_key_of("present already"));  // collected elsewhere meanwhile
    }
  });
  sync::RoundOptions options;
  options.group = "g";
  options.now = kNow;
  // Called directly rather than through Device::sync, to hand the round the fake clock.
  auto outcome = sync::sync_round(store, b.space, b.folder, b.state, b.key, options, environment);
  ASSERT_TRUE(outcome);
  // The hook erased this blob, so it can be here only if b's round put it again.
  EXPECT_TRUE(store.peek(blob_key_of("present already")));
}

TEST_F(ContentSwitchesAndTransfers, SignedStoresGetEveryTransferSignedFirstInBatches) {
  Device a("pc-a"), b("pc-b");
  for (int i = 0; i < 150; ++i) a.folder.set("f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
  // The memory store logs the first key of each batch; collect the whole batches here.
  class Recorder : public MemoryBackend {
   public:
    using MemoryBackend::MemoryBackend;
    sync::StorageResult<void> presign(std::span<const sync::PlannedTransfer> transfers) override {
      batches.push_back(transfers.size());
      bool blob_reads = false;
      for (const auto& t : transfers) {
        signed_keys.insert(t.key);
        blob_reads |= t.kind == sync::PlannedTransfer::Kind::Get && t.key.starts_with(sync::blobs_prefix());
      }
      // A batch counts once however many blob downloads it holds; uploads and other keys don't
      // count.
      blob_read_batches += blob_reads ? 1 : 0;
      return MemoryBackend::presign(transfers);
    }
    sync::StorageResult<void> put(std::string_view key, utils::ByteView bytes) override {
      if (key.starts_with(sync::blobs_prefix()) && !signed_keys.contains(std::string(key))) unsigned_transfers++;
      return MemoryBackend::put(key, bytes);
    }
    sync::StorageResult<std::optional<utils::Bytes>> get(std::string_view key) override {
      if (key.starts_with(sync::blobs_prefix()) && !signed_keys.contains(std::string(key))) unsigned_transfers++;
      return MemoryBackend::get(key);
    }
    std::vector<std::size_t> batches;
    std::set<std::string> signed_keys;
    int unsigned_transfers = 0;
    int blob_read_batches = 0;
  } signing(kNow);
  // This store is separate from the fixture's, so it needs its own setup.
  ASSERT_TRUE(sync::init_remote_store(signing, test_key(1)));
  signing.set_wants_presign(true);
  ASSERT_TRUE(a.sync(signing));
  // Drops whatever a's round counted, leaving only b's downloads.
  signing.blob_read_batches = 0;
  ASSERT_TRUE(b.sync(signing));
  EXPECT_EQ(b.folder.files().size(), 150u);
  // 150 downloads are signed ahead in two requests, not one request per download.
  EXPECT_EQ(signing.blob_read_batches, 2);
  EXPECT_EQ(signing.unsigned_transfers, 0);
  // Without this, the size check below would pass on an empty list.
  EXPECT_FALSE(signing.batches.empty());
  for (std::size_t size : signing.batches) EXPECT_LE(size, 100u);
}

}  // namespace
}  // namespace drel::test
