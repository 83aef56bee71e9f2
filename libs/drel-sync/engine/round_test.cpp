// One round at a time, on the memory store: the edge cases of reading, planning,
// executing and publishing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/crypto/hash.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/engine/testing/device.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"
#include "drel-sync/remote/meta.h"
#include "drel-utils/sha256.h"

namespace drel::test {
namespace {

using sync::CryptoError;
using sync::SyncError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs sync rounds of simulated devices against an in-memory store, then checks the outcome, the
// device's state and folder, and the requests the store logged. A change travels between devices
// only through the store: the sender runs a round, then the receiver does, so the order of the
// rounds is the scenario. Tests that count requests clear the log where earlier rounds would spoil
// the count. Tests that try several cases build and initialise a separate store for each case.
// Time is a plain number handed to the round, so ages and dates can be set without waiting.
constexpr std::uint64_t kNow = 1'700'000'000;

// GoogleTest builds a new fixture for each test, so no blob, manifest or log entry carries over
// from one test to the next.
class RoundTest : public ::testing::Test {
 protected:
  // The header must be written with the key the devices use by default, or their rounds would end
  // in the wrong-key error. A fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(sync::init_remote_store(store, test_key(1))); }

  // Runs a round that is expected to succeed. ASSERT macros need a void function, so a failure is
  // recorded with its log text and an empty outcome is returned; the test then goes on, and later
  // expectations may fail as a consequence.
  sync::RoundOutcome ok(Device& device, std::uint64_t now = kNow) {
    auto outcome = device.sync(store, now);
    EXPECT_TRUE(outcome) << (outcome ? "" : sync::log_text(outcome.error()));
    return outcome.value_or(sync::RoundOutcome{});
  }

  // Overwrites the store's header in place, keeping the key check valid for test_key(1), so that a
  // round gets past the key and is judged by the two levels alone.
  void set_levels(std::uint32_t read, std::uint32_t write) {
    sync::Meta meta{2, sync::key_check_text(test_key(1)), read, write};
    store.poke(sync::meta_key(), utils::as_bytes(sync::meta_to_json(meta)));
  }

  // The store's clock starts at the time the rounds are given by default, so a blob just put has
  // age 0 and counts as fresh.
  MemoryBackend store{kNow};
};

// Uses its own store because the fixture's already has a header. The empty read list and the zero
// applies show that the round gives up before it looks at the user's files.
TEST_F(RoundTest, StoreWithoutHeaderIsNotInitialisedAndTouchesNothingLocal) {
  MemoryBackend empty;
  Device a("pc-a");
  a.folder.set("notes.txt", "x");
  auto outcome = a.sync(empty);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), SyncError::not_initialized());
  EXPECT_THAT(a.folder.reads(), IsEmpty());
  EXPECT_EQ(a.folder.applies(), 0u);
}

// The store was initialised with test_key(1) and this device holds test_key(2). The refusal must
// come before any local file is read.
TEST_F(RoundTest, WrongKeyIsRefusedBeforeAnythingElse) {
  Device a("pc-a", test_key(2));
  a.folder.set("notes.txt", "x");
  auto outcome = a.sync(store);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), SyncError::from(CryptoError::wrong_key()));
  EXPECT_THAT(a.folder.reads(), IsEmpty());
}

// Read level 3 ends the round with an error, while level 2 is still accepted in the next test.
TEST_F(RoundTest, NewerReadLevelStopsTheRound) {
  set_levels(3, 3);
  Device a("pc-a");
  auto outcome = a.sync(store);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, SyncError::Kind::Message);
  EXPECT_THAT(outcome.error().text, HasSubstr("远端同步库已被新版本升级"));
}

TEST_F(RoundTest, NewerWriteLevelReceivesOnly) {
  Device b("pc-b");
  b.folder.set("shared.txt", "from b");
  ok(b);
  // Raised only after b has published, since b itself could not upload under write level 3. Read
  // level 2 still lets a receive.
  set_levels(2, 3);
  Device a("pc-a");
  a.folder.set("mine.txt", "local only");
  store.clear_log();
  auto outcome = ok(a);
  EXPECT_EQ(outcome.note, "只能接收其他设备的改动；把岚墨输入法更新到最新版本后才能上传本机改动");
  EXPECT_EQ(a.folder.content("shared.txt"), "from b");
  // A change that may not be uploaded is kept in pending, not lost or reported as uploaded.
  EXPECT_THAT(a.state.pending, ElementsAre("mine.txt"));
  EXPECT_EQ(store.count(StorageOp::Put), 0u);
  EXPECT_FALSE(outcome.published);
}

TEST_F(RoundTest, FirstRoundPublishesAndAnUnchangedRoundPublishesNothing) {
  Device a("pc-a");
  a.folder.set("a.txt", "same");
  a.folder.set("b.txt", "same");
  a.folder.set("c.txt", "other");
  auto first = ok(a);
  EXPECT_EQ(first.published, 1u);
  EXPECT_THAT(first.uploaded, ElementsAre("a.txt", "b.txt", "c.txt"));
  EXPECT_EQ(store.count(StorageOp::Put, sync::blobs_prefix()), 2u);  // identical content stored once
  EXPECT_EQ(a.state.gen, 1u);
  // Three new keys move the clock by three, although two of them share one blob: the clock counts
  // changed entries, not stored contents.
  EXPECT_EQ(a.state.lamport, 3u);

  store.clear_log();
  auto second = ok(a);
  EXPECT_FALSE(second.published);
  EXPECT_EQ(store.count(StorageOp::Put), 0u);
  EXPECT_EQ(a.state.gen, 1u);
}

TEST_F(RoundTest, NothingReadableAboutNamesOrContentsReachesTheStore) {
  Device a("pc-a");
  a.folder.set("data/secret-name.dict.yaml", "机密内容 secret-content\n");
  ok(a);
  // Walks over all objects, so the header, the manifest and the blob are all checked, both in
  // their keys and in their bytes.
  for (const auto& [key, object] : store.objects()) {
    EXPECT_THAT(key, ::testing::Not(HasSubstr("secret")));
    std::string_view bytes = utils::as_text(object.bytes);
    EXPECT_EQ(bytes.find("secret"), std::string_view::npos) << key;
    EXPECT_EQ(bytes.find("机密"), std::string_view::npos) << key;
  }
}

TEST_F(RoundTest, RemoteEditsDownloadAndDeletionsPropagate) {
  Device a("pc-a"), b("pc-b");
  a.folder.set("notes.txt", "v1");
  a.folder.set("gone.txt", "bye");
  ok(a);
  ok(b);
  EXPECT_EQ(b.folder.content("notes.txt"), "v1");
  a.folder.set("notes.txt", "v2");
  a.folder.remove("gone.txt");
  auto published = ok(a);
  EXPECT_THAT(published.uploaded, ElementsAre("notes.txt"));
  // The deletion is published as a change of its own; b can tell a deleted file from one it has
  // never seen only because of it.
  EXPECT_THAT(published.deleted_remote, ElementsAre("gone.txt"));
  auto received = ok(b);
  EXPECT_THAT(received.downloaded, ElementsAre("notes.txt"));
  EXPECT_THAT(received.deleted_local, ElementsAre("gone.txt"));
  EXPECT_EQ(b.folder.content("notes.txt"), "v2");
  EXPECT_FALSE(b.folder.content("gone.txt"));
  EXPECT_EQ(b.folder.applies(), 2u);  // one batch per round that changed something
}

TEST_F(RoundTest, ConflictCopyKeepsLocalUnderTheKeyAndTheOtherBesideIt) {
  Device a("pc-a"), b("pc-b");
  a.folder.set("notes.txt", "base");
  ok(a);
  ok(b);
  // Both devices now change the same base version, and a publishes first, so b is the one that
  // meets the conflict.
  a.folder.set("notes.txt", "from a");
  ok(a);
  b.folder.set("notes.txt", "from b");
  std::uint64_t clock_before = b.state.lamport;
  // This time is midnight UTC, so a date computed in a zone behind UTC would give 03-04 in the
  // copy's name and fail the test.
  auto outcome = ok(b, 1709596800);  // 2024-03-05
  ASSERT_EQ(outcome.conflicts.size(), 1u);
  EXPECT_EQ(outcome.conflicts[0].copy, "notes.conflict-pc-a-2024-03-05.txt");
  EXPECT_EQ(b.folder.content("notes.txt"), "from b");
  EXPECT_EQ(b.folder.content("notes.conflict-pc-a-2024-03-05.txt"), "from a");
  const sync::Entry& entry = b.state.files.at("notes.txt");
  EXPECT_EQ(entry.device, "pc-b");
  EXPECT_GT(entry.lamport, clock_before);
  // b's entry names a's content as taken into account, and the round of a below then accepts b's
  // version without a conflict of its own.
  EXPECT_THAT(entry.absorbed, ::testing::Contains(sync::ContentHash::of(utils::as_bytes("from a"))));
  EXPECT_FALSE(b.state.files.contains("notes.conflict-pc-a-2024-03-05.txt"));
  // The copy stays local: the other device gets b's version and no copy.
  ok(a);
  EXPECT_EQ(a.folder.content("notes.txt"), "from b");
  EXPECT_FALSE(a.folder.content("notes.conflict-pc-a-2024-03-05.txt"));
}

TEST_F(RoundTest, DictionariesChangedOnBothSidesMerge) {
  Device a("pc-a"), b("pc-b");
  a.folder.set("data/u.dict.yaml", "---\nname: u\n...\nx\tx\t1\n");
  ok(a);
  ok(b);
  a.folder.set("data/u.dict.yaml", "---\nname: u\n...\nx\tx\t1\na\ta\t1\n");
  ok(a);
  b.folder.set("data/u.dict.yaml", "---\nname: u\n...\nx\tx\t1\nb\tb\t1\n");
  auto merged = ok(b);
  EXPECT_THAT(merged.merged, ElementsAre("data/u.dict.yaml"));
  // The merge keeps b's own lines in their order and appends the line only a has, so x, b is
  // followed by a.
  EXPECT_EQ(b.folder.content("data/u.dict.yaml"), "---\nname: u\n...\nx\tx\t1\nb\tb\t1\na\ta\t1\n");
  EXPECT_THAT(ok(a).downloaded, ElementsAre("data/u.dict.yaml"));
  EXPECT_EQ(a.folder.content("data/u.dict.yaml"), b.folder.content("data/u.dict.yaml"));
}

// A merge result would have to be uploaded, which this round may not do. The file is therefore
// left as it was, with its key in pending, instead of holding a merged text no manifest names.
TEST_F(RoundTest, ReceiveOnlyHoldsBackAMergeAndChangesNothing) {
  Device a("pc-a"), b("pc-b");
  a.folder.set("data/u.dict.yaml", "x\tx\t1\n");
  ok(a);
  ok(b);
  a.folder.set("data/u.dict.yaml", "x\tx\t1\na\ta\t1\n");
  ok(a);
  b.folder.set("data/u.dict.yaml", "x\tx\t1\nb\tb\t1\n");
  sync::RoundOptions options;
  options.now = kNow;
  options.receive_only = true;
  store.clear_log();
  auto outcome = b.sync_with(store, options);
  ASSERT_TRUE(outcome);
  EXPECT_THAT(b.state.pending, ElementsAre("data/u.dict.yaml"));
  EXPECT_EQ(b.folder.content("data/u.dict.yaml"), "x\tx\t1\nb\tb\t1\n");
  EXPECT_EQ(store.count(StorageOp::Put), 0u);
}

TEST_F(RoundTest, MassDeletionGuardThresholds) {
  struct Case {
    int synced, deleted;
    bool halts;
  };
  // 21 of 40 is more than half and halts; 21 of 42 is exactly half and passes; 20 of 20 is
  // everything, yet passes because the number itself is small.
  for (const Case& c : {Case{40, 21, true}, Case{42, 21, false}, Case{20, 20, false}}) {
    MemoryBackend fresh;
    ASSERT_TRUE(sync::init_remote_store(fresh, test_key(1)));
    Device a("pc-a");
    for (int i = 0; i < c.synced; ++i) a.folder.set("f" + std::to_string(i) + ".txt", std::to_string(i));
    ASSERT_TRUE(a.sync(fresh));
    for (int i = 0; i < c.deleted; ++i) a.folder.remove("f" + std::to_string(i) + ".txt");
    sync::RoundState before = a.state;
    auto outcome = a.sync(fresh);
    if (c.halts) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind, SyncError::Kind::Halted);
      EXPECT_EQ(outcome.error().text, "检测到大批量删除：本次将删除 " + std::to_string(c.deleted) +
                                          " 个文件（已同步共 " + std::to_string(c.synced) +
                                          " 个），请确认本机用户目录完好后再继续");
      // A halted round must leave the state as it was, so that the same deletions are found again
      // once the user confirms.
      EXPECT_EQ(a.state, before);
      ASSERT_TRUE(a.sync(fresh, kNow, true));  // confirmed
      // Deleted keys stay in the map as entries: after 21 of 40 deletions it still holds 40.
      EXPECT_EQ(a.state.files.size(), static_cast<std::size_t>(c.synced));
    } else {
      EXPECT_TRUE(outcome) << c.synced;
    }
  }
}

// An emptied folder whose dictionaries other devices changed meanwhile: merged over their
// deletion here, each would keep only those changes, so each counts as a deletion, with one
// newer version or with two made apart.
TEST_F(RoundTest, MergesOverAnEmptiedFolderHaltAsDeletions) {
  for (const bool two_heads : {false, true}) {
    MemoryBackend fresh;
    ASSERT_TRUE(sync::init_remote_store(fresh, test_key(1)));
    Device a("pc-a"), b("pc-b"), c("pc-c");
    auto name = [](int i) { return "d" + std::to_string(i) + ".dict.yaml"; };
    for (int i = 0; i < 30; ++i) a.folder.set(name(i), "x\tx\t1\ny\ty\t1\n");
    for (Device* device : {&a, &b, &c}) ASSERT_TRUE(device->sync(fresh));
    for (int i = 0; i < 30; ++i) b.folder.set(name(i), "x\tx\t5\ny\ty\t1\n");
    ASSERT_TRUE(b.sync(fresh));
    if (two_heads) {
      for (int i = 0; i < 30; ++i) c.folder.set(name(i), "x\tx\t1\ny\ty\t7\n");
      // With b's manifests hidden, c publishes without knowing b's edits, which gives two versions
      // made apart. Without this c would merge them and leave a single newer one.
      fresh.hide_from_listing(sync::device_prefix("pc-b"));
      ASSERT_TRUE(c.sync(fresh));
      fresh.show_everything_in_listings();
    }
    for (int i = 0; i < 30; ++i) a.folder.remove(name(i));
    auto outcome = a.sync(fresh);
    ASSERT_FALSE(outcome) << two_heads;
    EXPECT_EQ(outcome.error().kind, SyncError::Kind::Halted) << two_heads;
  }
}

TEST_F(RoundTest, OversizedFilesStayOutOfTheRound) {
  Device a("pc-a");
  a.folder.set("big.txt", "pretend large");
  a.folder.set("edge.txt", "exactly the limit");
  // One byte over 64 MiB is left out with a warning, while exactly 64 MiB is still uploaded. The
  // size is only reported, so no large content is needed.
  a.folder.fake_size("big.txt", 64ull * 1024 * 1024 + 1);
  a.folder.fake_size("edge.txt", 64ull * 1024 * 1024);
  auto outcome = ok(a);
  EXPECT_THAT(outcome.uploaded, ElementsAre("edge.txt"));
  EXPECT_THAT(outcome.warnings, ElementsAre("文件过大未同步：big.txt"));
}

TEST_F(RoundTest, ReplacedAnotherInstallationsIdIsRefused) {
  Device a("pc-a");
  a.folder.set("n.txt", "1");
  ok(a);
  Device twin("pc-a");  // same id, fresh state: gen 0, no nonce
  // The generation agrees with what a published, so the nonce is what shows that the manifest in
  // the store came from another installation.
  twin.state.gen = 1;
  twin.state.last_nonce = "0123456789abcdef0123456789abcdef";
  auto outcome = twin.sync(store);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), SyncError::device_id_in_use("pc-a"));
}

TEST_F(RoundTest, CorruptNewestManifestFallsBackToThePreviousOne) {
  Device a("pc-a"), b("pc-b");
  a.folder.set("n.txt", "1");
  ok(a);
  a.folder.set("n.txt", "2");
  ok(a);
  // Damages generation 2 only. b can fall back to generation 1 because a device keeps its previous
  // manifest, which the next test checks.
  store.poke(sync::manifest_key("pc-a", 2), utils::as_bytes("garbage that does not open at all, long enough"));
  auto outcome = ok(b);
  EXPECT_THAT(outcome.warnings, ElementsAre("设备 pc-a 清单 2 无法读取: 对象解密失败（损坏或被调换）"));
  EXPECT_EQ(b.folder.content("n.txt"), "1");
}

TEST_F(RoundTest, OldOwnGenerationsAreDeletedButThePreviousStays) {
  Device a("pc-a");
  for (int i = 0; i < 4; ++i) {
    a.folder.set("n.txt", std::to_string(i));
    ok(a);
  }
  EXPECT_EQ(a.state.gen, 4u);
  auto keys = store.keys();
  EXPECT_THAT(keys, ::testing::Contains(sync::manifest_key("pc-a", 3)));
  EXPECT_THAT(keys, ::testing::Contains(sync::manifest_key("pc-a", 4)));
  EXPECT_THAT(keys, ::testing::Not(::testing::Contains(sync::manifest_key("pc-a", 2))));
}

TEST_F(RoundTest, PresenceChecksSwitchFromStatsToOneListingAbove32Blobs) {
  // The limit is inclusive: 32 distinct contents cost 32 stats, 33 cost one listing. The files
  // need different contents, because equal ones would be merged into one upload and lower the
  // count.
  for (int count : {32, 33}) {
    MemoryBackend fresh;
    ASSERT_TRUE(sync::init_remote_store(fresh, test_key(1)));
    Device a("pc-a");
    for (int i = 0; i < count; ++i) a.folder.set("f" + std::to_string(i) + ".txt", std::to_string(i));
    ASSERT_TRUE(a.sync(fresh));
    EXPECT_EQ(fresh.count(StorageOp::Stat, sync::blobs_prefix()), count == 32 ? 32u : 0u);
    EXPECT_EQ(fresh.count(StorageOp::List, sync::blobs_prefix()), count == 32 ? 0u : 1u);
  }
}

TEST_F(RoundTest, OldUnreferencedBlobIsStoredAgainAndAReferencedOneIsNot) {
  Device a("pc-a"), b("pc-b");
  a.folder.set("n.txt", "shared content");
  ok(a);
  // b has the same content: the blob is referenced by a's manifest, so it is not stored again.
  b.folder.set("m.txt", "shared content");
  // Makes the blob far older than the 1800 seconds for which age alone is enough, so only the
  // reference in a's manifest can spare b the put.
  store.advance(100000);
  store.clear_log();
  ok(b, kNow + 100000);
  EXPECT_EQ(store.count(StorageOp::Put, sync::blobs_prefix()), 0u);
  // An unreferenced blob older than half an hour is stored again before it is referenced.
  Device c("pc-c");
  c.folder.set("o.txt", "orphan");
  // No manifest names this blob and it is 100000 seconds old at c's round, so a collection could
  // already be removing it; c must put its own.
  store.poke(blob_key_of("orphan"), utils::as_bytes("stale"), kNow);
  store.clear_log();
  ok(c, kNow + 100000);
  EXPECT_EQ(store.count(StorageOp::Put, sync::blobs_prefix()), 1u);
}

TEST_F(RoundTest, MissingBlobLeavesTheKeyForTheNextRound) {
  Device a("pc-a"), b("pc-b");
  a.folder.set("n.txt", "content");
  a.folder.set("m.txt", "other");
  ok(a);
  auto saved = store.peek(blob_key_of("content"));
  store.erase(blob_key_of("content"));
  auto outcome = ok(b);
  ASSERT_EQ(outcome.warnings.size(), 1u);
  EXPECT_THAT(outcome.warnings[0], HasSubstr("远端缺少 blob "));
  EXPECT_THAT(outcome.downloaded, ElementsAre("m.txt"));
  // The key must not be recorded as synced either, or the absent file would look like a local
  // deletion in the next round.
  EXPECT_FALSE(b.folder.content("n.txt"));
  store.poke(blob_key_of("content"), *saved);
  ok(b);
  EXPECT_EQ(b.folder.content("n.txt"), "content");
}

TEST_F(RoundTest, FailedApplyRecordsThePublicationButNotTheUnwrittenFile) {
  Device a("pc-a"), b("pc-b");
  a.folder.set("n.txt", "content");
  ok(a);
  b.folder.fail_next_apply("[稍后重试]核心正忙");
  auto outcome = b.sync(store);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), SyncError::local("[稍后重试]核心正忙"));
  EXPECT_EQ(b.state.gen, 1u);  // published before the folder was written
  // The file that was not written must stay out of the state, so the retry downloads it again
  // instead of taking its absence for a deletion.
  EXPECT_TRUE(b.state.files.empty());
  EXPECT_THAT(b.state.pending, IsEmpty());
  EXPECT_THAT(ok(b).downloaded, ElementsAre("n.txt"));
  EXPECT_EQ(b.folder.content("n.txt"), "content");
}

TEST_F(RoundTest, BlindFoldersNeitherDeleteNorPublishDeletions) {
  Device a("pc-a"), b("pc-b");
  a.folder.set("themes/t/a.yaml", "theme");
  a.folder.set("n.txt", "n");
  ok(a);
  ok(b);
  a.folder.remove("themes/t/a.yaml");
  // A file missing below an unreadable folder proves nothing, so a must not publish a deletion and
  // b must keep its copy.
  a.folder.set_blind({{"themes", sync::BlindPath::Kind::Unreadable}});
  auto outcome = ok(a);
  EXPECT_THAT(outcome.deleted_remote, IsEmpty());
  EXPECT_THAT(outcome.warnings, ElementsAre("无法读取 themes，其下文件本轮不同步"));
  ok(b);
  EXPECT_EQ(b.folder.content("themes/t/a.yaml"), "theme");
}

TEST_F(RoundTest, UrgentAndNormalCollection) {
  Device a("pc-a");
  a.folder.set("n.txt", "v1");
  ok(a);
  a.folder.set("n.txt", "v2");
  ok(a);
  a.folder.set("n.txt", "v3");
  ok(a);  // v1 is now referenced by no manifest of the two newest generations
  sync::RoundOptions options;
  // One hour after the blobs were stored, which is exactly the age at which urgent collection may
  // take an unreferenced blob.
  options.now = kNow + 3600;
  options.urgent_gc = true;
  auto outcome = a.sync_with(store, options);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->collected, 1u);
  EXPECT_FALSE(store.peek(blob_key_of("v1")));
  // Manifest 2 is still kept and names v2, so a device that falls back to it can still fetch that
  // content.
  EXPECT_TRUE(store.peek(blob_key_of("v2")));
  options.account_not_active = true;
  EXPECT_EQ(a.sync_with(store, options)->collected, 0u);
}

}  // namespace
}  // namespace drel::test
