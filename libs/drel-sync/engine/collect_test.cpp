// Blob collection: what stays referenced, age limits, unsafe keys, unreadable manifests and
// stores that list partially.
#include "drel-sync/engine/collect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/crypto/hash.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/engine/testing/device.h"
#include "drel-sync/keys/store_keys.h"

namespace drel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kAge = 604800;

class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sync::init_remote_store(store, test_key(1))); }

  void publish(Device& device, std::string_view content) {
    device.folder.set("n.txt", content);
    ASSERT_TRUE(device.sync(store, kNow));
  }

  sync::SyncResult<std::vector<std::string>> collect(std::uint64_t now, std::vector<std::string> known = {}) {
    return sync::collect_blob_garbage(store, test_key(1), now, kAge, known);
  }

  MemoryBackend store{kNow};
};

TEST_F(CollectTest, KeepsWhatTheTwoNewestGenerationsReference) {
  Device a("pc-a");
  publish(a, "v1");
  publish(a, "v2");
  publish(a, "v3");
  // Generations 2 and 3 stay; 1 was deleted by the round, so v1 is unreferenced.
  auto deleted = collect(kNow + kAge);
  ASSERT_TRUE(deleted);
  EXPECT_THAT(*deleted, ElementsAre(blob_key_of("v1")));
  EXPECT_TRUE(store.peek(blob_key_of("v2")));
}

// Two rounds that published and died before their batch leave the publication of the saved
// state in the store beside theirs: what it names is what the folder still holds, and stays.
// Such an older publication that can't be read keeps nothing, and stops nothing.
TEST_F(CollectTest, KeepsWhatThePublicationBeforeLostRoundsReferences) {
  Device a("pc-a");
  publish(a, "v1");
  // The rounds are killed inside their batch (the download of another device's file), so
  // the folder does not show how far they got. That device leaves a's file alone.
  Device b("pc-b");
  b.folder.set_excluded({"n.txt"});
  b.folder.set("m.txt", "from b");
  ASSERT_TRUE(b.sync(store, kNow));
  for (std::string_view lost : {"v2", "v3"}) {
    sync::RoundState saved = a.state;
    a.folder.fail_next_apply("killed");
    a.journal.fail_write("killed", 1);
    a.folder.set("n.txt", lost);
    ASSERT_FALSE(a.sync(store, kNow));
    a.folder.clear_apply_failure();
    a.journal.clear_failure();
    a.state = std::move(saved);
  }
  ASSERT_TRUE(store.peek(sync::manifest_key("pc-a", 1)));
  auto deleted = collect(kNow + kAge);
  ASSERT_TRUE(deleted);
  EXPECT_THAT(*deleted, IsEmpty());
  store.poke(sync::manifest_key("pc-a", 1), utils::as_bytes("this is not a sealed manifest at all......"));
  deleted = collect(kNow + kAge);
  ASSERT_TRUE(deleted);
  EXPECT_THAT(*deleted, ElementsAre(blob_key_of("v1")));
}

TEST_F(CollectTest, AgeBoundaryAndUnknownTimes) {
  store.poke(sync::blobs_prefix() + "exact", utils::as_bytes("x"), kNow - kAge);
  store.poke(sync::blobs_prefix() + "young", utils::as_bytes("x"), kNow - kAge + 1);
  store.poke(sync::blobs_prefix() + "timeless", utils::as_bytes("x"));
  store.set_modified(sync::blobs_prefix() + "timeless", std::nullopt);
  store.poke(sync::blobs_prefix() + "a/../b", utils::as_bytes("x"), 0);
  store.poke(sync::blobs_prefix() + "c//d", utils::as_bytes("x"), 0);
  auto deleted = collect(kNow);
  ASSERT_TRUE(deleted);
  EXPECT_THAT(*deleted, ElementsAre(sync::blobs_prefix() + "exact"));
}

TEST_F(CollectTest, DeletionEntriesKeepNothingAlive) {
  Device a("pc-a");
  a.folder.set("d.txt", "doomed");
  ASSERT_TRUE(a.sync(store, kNow));
  a.folder.remove("d.txt");
  ASSERT_TRUE(a.sync(store, kNow));
  a.folder.set("other.txt", "o");
  ASSERT_TRUE(a.sync(store, kNow));  // generation 1, the last to reference "doomed", is gone
  auto deleted = collect(kNow + kAge);
  ASSERT_TRUE(deleted);
  EXPECT_THAT(*deleted, ElementsAre(blob_key_of("doomed")));
}

// a and b part from a shared version and publish apart (neither lists the other), b moving on
// with edits or deleting the file; both lines then name the shared version only in their
// histories. It stays, as the base of the merge that brings the lines together; the versions
// of one line alone go.
TEST_F(CollectTest, KeepsTheVersionTwoPublishedLinesLastShared) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> b_writes;  // none: b deletes the file
    std::vector<std::string> collected;
  };
  const std::vector<Case> cases = {
      {"b edits", {"b1", "b2"}, {"a1", "b1"}},
      {"b deletes", {std::nullopt}, {"a1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBackend fresh{kNow};
    ASSERT_TRUE(sync::init_remote_store(fresh, test_key(1)));
    Device a("pc-a"), b("pc-b");
    a.folder.set("n.txt", "shared");
    ASSERT_TRUE(a.sync(fresh, kNow));
    ASSERT_TRUE(b.sync(fresh, kNow));
    fresh.hide_from_listing(sync::device_prefix("pc-a"));
    for (const auto& write : c.b_writes) {
      if (write)
        b.folder.set("n.txt", *write);
      else
        b.folder.remove("n.txt");
      ASSERT_TRUE(b.sync(fresh, kNow));
    }
    b.folder.set("other.txt", "o");  // the publication that still named "shared" goes
    ASSERT_TRUE(b.sync(fresh, kNow));
    fresh.show_everything_in_listings();
    fresh.hide_from_listing(sync::device_prefix("pc-b"));
    for (std::string_view write : {"a1", "a2", "a3"}) {
      a.folder.set("n.txt", write);
      ASSERT_TRUE(a.sync(fresh, kNow));
    }
    fresh.show_everything_in_listings();
    auto deleted = sync::collect_blob_garbage(fresh, test_key(1), kNow + kAge, kAge);
    ASSERT_TRUE(deleted);
    std::vector<std::string> expected;
    for (const std::string& content : c.collected) expected.push_back(blob_key_of(content));
    EXPECT_THAT(*deleted, ::testing::UnorderedElementsAreArray(expected));
    EXPECT_TRUE(fresh.peek(blob_key_of("shared")));
  }
}

TEST_F(CollectTest, ACorruptNewestManifestStopsEverything) {
  Device a("pc-a");
  publish(a, "v1");
  store.poke(sync::blobs_prefix() + "orphan", utils::as_bytes("x"), 0);
  store.poke(sync::manifest_key("pc-a", 1), utils::as_bytes("this is not a sealed manifest at all......"));
  auto deleted = collect(kNow + kAge);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text, "设备 pc-a 清单 1 无法读取: 对象解密失败（损坏或被调换）");
  EXPECT_TRUE(store.peek(sync::blobs_prefix() + "orphan"));
}

TEST_F(CollectTest, ADeviceMissingFromThePartialListingStopsEverything) {
  Device a("pc-a"), b("pc-b");
  publish(a, "va");
  publish(b, "vb");
  store.poke(sync::blobs_prefix() + "orphan", utils::as_bytes("x"), 0);
  store.hide_from_listing(sync::device_prefix("pc-b"));
  auto deleted = collect(kNow + kAge, {"pc-b"});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text, "设备 pc-b 的清单未列出，本轮不回收");
  EXPECT_TRUE(store.peek(blob_key_of("vb")));
  // Without knowing of pc-b the same listing would have deleted its blob.
  EXPECT_THAT(*collect(kNow + kAge), ::testing::Contains(blob_key_of("vb")));
}

TEST_F(CollectTest, RoundWarnsWhenCollectionFails) {
  Device a("pc-a");
  publish(a, "v1");
  store.fail_next(StorageOp::List, sync::blobs_prefix(), sync::StorageError::transient("busy"));
  sync::RoundOptions options;
  options.now = kNow;
  options.run_gc = true;
  auto outcome = a.sync_with(store, options);
  ASSERT_TRUE(outcome);
  EXPECT_THAT(outcome->warnings, ElementsAre("回收 blob 失败: 后端: transient: busy"));
}

sync::CollectionMemo memo_after_collecting(MemoryBackend& store, std::uint64_t now) {
  sync::CollectionMemo seen;
  EXPECT_TRUE(sync::collect_blob_garbage(store, test_key(1), now, kAge, {}, &seen));
  return seen;
}

TEST_F(CollectTest, ACompleteCollectionNotesWhenItsKeptBlobsComeOfAge) {
  Device a("pc-a");
  store.set_now(kNow - kAge + 3600);
  publish(a, "v1");
  store.set_now(kNow);
  publish(a, "v2");
  publish(a, "v3");  // v1 is unreferenced, old enough in an hour; v2 and v3 are referenced
  store.poke(sync::blobs_prefix() + "timeless", utils::as_bytes("x"));
  store.set_modified(sync::blobs_prefix() + "timeless", std::nullopt);
  store.poke(sync::blobs_prefix() + "a/../b", utils::as_bytes("x"), kNow - kAge + 1);
  sync::CollectionMemo seen = memo_after_collecting(store, kNow + 100);
  auto listing = store.list(sync::devices_prefix());
  ASSERT_TRUE(listing);
  EXPECT_EQ(seen, (sync::CollectionMemo{
                      manifests_fingerprint(sync::derive_subkey(test_key(1), sync::SubkeyPurpose::Files), *listing),
                      kNow + 100, kNow + 3600}));

  // With nothing coming of age sooner, the next complete collection is a day off.
  EXPECT_EQ(memo_after_collecting(store, kNow + 3600).recheck_at, kNow + 3600 + sync::kCollectionRecheck);
  EXPECT_FALSE(store.peek(blob_key_of("v1")));
}

TEST_F(CollectTest, AFailedCollectionNotesNothing) {
  Device a("pc-a");
  publish(a, "v1");
  store.fail_next(StorageOp::List, sync::blobs_prefix(), sync::StorageError::transient("busy"));
  sync::CollectionMemo seen{"untouched", 1, 2};
  EXPECT_FALSE(sync::collect_blob_garbage(store, test_key(1), kNow, kAge, {}, &seen));
  EXPECT_EQ(seen, (sync::CollectionMemo{"untouched", 1, 2}));
}

// Rounds that collect at their end, as the service's do.
class RoundCollectionTest : public CollectTest {
 protected:
  sync::RoundOutcome round(Device& device, std::uint64_t now) {
    sync::RoundOptions options;
    options.now = now;
    options.run_gc = true;
    auto outcome = device.sync_with(store, options);
    EXPECT_TRUE(outcome);
    EXPECT_THAT(outcome->warnings, IsEmpty());
    return outcome ? *outcome : sync::RoundOutcome{};
  }
  std::size_t blob_listings() const { return store.count(StorageOp::List, sync::blobs_prefix()); }
};

TEST_F(RoundCollectionTest, NoChangeRoundsLeaveTheBlobsUnlistedUntilAKeptBlobComesOfAge) {
  Device a("pc-a");
  store.set_now(kNow - kAge + 3600);  // v1 comes of age an hour from now
  for (std::string_view content : {"v1", "v2", "v3"}) {
    a.folder.set("n.txt", content);
    round(a, kNow);  // each publishes, so each collects
    store.set_now(kNow);
  }
  EXPECT_EQ(blob_listings(), 3u);
  EXPECT_EQ(round(a, kNow + 600).collected, 0u);
  EXPECT_EQ(round(a, kNow + 3599).collected, 0u);
  EXPECT_EQ(blob_listings(), 3u);
  EXPECT_EQ(round(a, kNow + 3600).collected, 1u);  // v1
  EXPECT_FALSE(store.peek(blob_key_of("v1")));
  EXPECT_TRUE(store.peek(blob_key_of("v2")));
  EXPECT_EQ(round(a, kNow + 3700).collected, 0u);
  EXPECT_EQ(blob_listings(), 4u);
  // A clock set back trusts no memo.
  EXPECT_EQ(round(a, kNow + 3000).collected, 0u);
  EXPECT_EQ(blob_listings(), 5u);
}

TEST_F(RoundCollectionTest, AnotherDevicesNewManifestBringsTheCollectionBackAtOnce) {
  // In another group, so that a never takes b's file for its own.
  Device a("pc-a"), b("pc-b", test_key(1), "other");
  store.set_now(kNow - 2 * kAge);  // b's blobs and manifests are old
  for (std::string_view content : {"b1", "b2"}) {
    b.folder.set("config.toml", content);
    ASSERT_TRUE(b.sync(store, kNow - 2 * kAge));
  }
  a.folder.set("a.txt", "a");
  round(a, kNow);
  EXPECT_EQ(round(a, kNow + 60).collected, 0u);
  EXPECT_TRUE(store.peek(blob_key_of("b1")));
  b.folder.set("config.toml", "b3");  // generation 1, the last to reference b1, goes
  ASSERT_TRUE(b.sync(store, kNow - 2 * kAge));
  EXPECT_EQ(round(a, kNow + 120).collected, 1u);
  EXPECT_FALSE(store.peek(blob_key_of("b1")));
  EXPECT_TRUE(store.peek(blob_key_of("b2")));
}

TEST_F(RoundCollectionTest, GarbageNoListingShowedWaitsADayAtMost) {
  Device a("pc-a");
  a.folder.set("n.txt", "v1");
  round(a, kNow);
  // Stored after the collection and never referenced, dated old (a store whose clock lags).
  store.poke(sync::blobs_prefix() + "orphan", utils::as_bytes("x"), kNow - kAge);
  EXPECT_EQ(round(a, kNow + sync::kCollectionRecheck - 1).collected, 0u);
  EXPECT_EQ(round(a, kNow + sync::kCollectionRecheck).collected, 1u);
  EXPECT_FALSE(store.peek(sync::blobs_prefix() + "orphan"));
  EXPECT_TRUE(store.peek(blob_key_of("v1")));
}

}  // namespace
}  // namespace drel::test
