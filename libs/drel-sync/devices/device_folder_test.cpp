/*
 * Runs the device folder functions against an in-memory store and compares their answers, the
 * requests in the store's log and the keys left behind. Tests plant objects with poke, chain
 * manifests through publish, and plant a single failing request with fail_next where an error has
 * to come through. Manifests are sealed under kFiles, the key each OwnPublication carries, so a
 * chain that is not recognised fails on its nonces and not on the key. The last test covers
 * listing the owners of learning data.
 */
#include "drel-sync/devices/device_folder.h"

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/manifest.h"
#include "drel-utils/log.h"
#include "drel-utils/testing/expected.h"

namespace drel::sync {
namespace {

using test::LoggedOp;
using test::MemoryBackend;
using test::StorageOp;

const SecretKey kKey = SecretKey::from(utils::Bytes(32, 5)).value();
const SecretKey kFiles = derive_subkey(kKey, SubkeyPurpose::Files);

// Stretches one letter to a 32-character nonce, so a chain can be written as letters: 'd' becomes
// "d" repeated 32 times.
std::string nonce(char c) { return std::string(32, c); }

// The generation goes into both the key and the manifest, so the two agree. A prev of 0, the null
// character and not the digit, leaves the manifest without a predecessor, as for a first
// generation.
void publish(MemoryBackend& backend, const std::string& device, std::uint64_t gen, char own, char prev) {
  Manifest m{.device = device, .gen = gen, .lamport = gen, .nonce = nonce(own), .prev = prev ? nonce(prev) : ""};
  backend.poke(manifest_key(device, gen), seal_manifest(m, kFiles));
}

// Collects what is written to the stderr sink while the object lives. The sink holds a pointer to
// this object, so it must stay where it was built until the destructor swaps in an empty sink; a
// copy would not receive any text.
class CapturedWarnings {
 public:
  CapturedWarnings() {
    utils::set_stderr_sink_for_tests([this](std::string_view text) { lines += text; });
  }
  ~CapturedWarnings() { utils::set_stderr_sink_for_tests({}); }
  std::string lines;
};

TEST(DeviceIdInUse, AnyObjectInTheFolderTakesTheId) {
  MemoryBackend backend;
  EXPECT_EQ(device_id_in_use(backend, "pc"), false);
  backend.poke(lane_prefix("pc") + "index.1", utils::as_bytes("x"));   // learning data only
  backend.poke(device_prefix("pc-2") + "info", utils::as_bytes("x"));  // a longer id beside it
  // Neither object lies inside the folder of "pc": learning data has its own prefix, and "pc-2"
  // merely starts with the same letters. Matching on the bare id would wrongly report it as taken.
  EXPECT_EQ(device_id_in_use(backend, "pc"), false);
  backend.poke(device_info_key("pc"), utils::as_bytes("x"));
  EXPECT_EQ(device_id_in_use(backend, "pc"), true);

  // The id is known to be taken by now, so a failed listing must surface as an error and not pass
  // for either answer.
  backend.fail_next(StorageOp::List, device_prefix("pc"), StorageError::transient("t"));
  EXPECT_EQ(device_id_in_use(backend, "pc"), std::unexpected(SyncError::from(StorageError::transient("t"))));
}

TEST(DeviceIdInUse, BadIdsFailBeforeAnyRequest) {
  MemoryBackend backend;
  // The first id is refused for its length, the second for its capital letter.
  for (std::string id : {std::string(25, 'a'), std::string("pC")}) {
    EXPECT_EQ(device_id_in_use(backend, id), std::unexpected(SyncError::local("非法设备号: " + id)));
    EXPECT_EQ(delete_device_objects(backend, id), std::unexpected(SyncError::local("非法设备号: " + id)));
  }
  EXPECT_TRUE(backend.log().empty());
}

TEST(DeviceIdInUse, OwnUnsavedPublicationsAreNotACollision) {
  MemoryBackend backend;
  // Saved state: generation 4 with nonce 'd'. Two later publications (5, 6) ended before
  // the state was saved; generation 4 itself was already collected.
  publish(backend, "pc", 5, 'e', 'd');
  publish(backend, "pc", 6, 'f', 'e');
  backend.poke(device_info_key("pc"), utils::as_bytes("x"));
  OwnPublication own{kFiles, nonce('d'), 4};
  // The walk starts at 6, whose prev 'e' is the nonce of 5, whose prev 'd' is the remembered one.
  // The chain therefore arrives although generation 4 itself is no longer stored.
  EXPECT_EQ(device_id_in_use(backend, "pc", own), false);
  // The saved publication itself is the newest.
  EXPECT_EQ(device_id_in_use(backend, "pc", OwnPublication{kFiles, nonce('f'), 6}), false);
}

TEST(DeviceIdInUse, AnotherInstallationUnderTheSameIdIsStillACollision) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::uint64_t, char, char>> manifests;
  };
  // In the first case 6 names 'x' and 5 names 'w', so 'd' never turns up. In the second, 5 does
  // name 'd', but 6 names 'q' and not the 'e' of 5, so the walk must stop before it gets there. In
  // the third the only manifest has no predecessor at all.
  for (const Case& c : std::vector<Case>{
           {"chain of a stranger", {{5, 'x', 'w'}, {6, 'y', 'x'}}},
           {"link broken in the middle", {{5, 'e', 'd'}, {6, 'f', 'q'}}},
           {"stranger started fresh", {{1, 'x', 0}}},
       }) {
    MemoryBackend backend;
    for (auto [gen, own, prev] : c.manifests) publish(backend, "pc", gen, own, prev);
    EXPECT_EQ(device_id_in_use(backend, "pc", OwnPublication{kFiles, nonce('d'), 4}), true) << c.what;
  }
  // Only a record, or a manifest that does not open: not provably ours.
  MemoryBackend backend;
  backend.poke(device_info_key("pc"), utils::as_bytes("x"));
  EXPECT_EQ(device_id_in_use(backend, "pc", OwnPublication{kFiles, nonce('d'), 4}), true);
  backend.poke(manifest_key("pc", 5), utils::as_bytes("garbage"));
  EXPECT_EQ(device_id_in_use(backend, "pc", OwnPublication{kFiles, nonce('d'), 4}), true);
  // Nothing remembered: nothing is ours.
  MemoryBackend fresh;
  publish(fresh, "pc", 1, 'a', 0);
  // Generation 1 has no prev and the publication has no remembered nonce; two absent values must
  // not count as a match.
  EXPECT_EQ(device_id_in_use(fresh, "pc", OwnPublication{kFiles, "", 0}), true);
}

TEST(DeleteDeviceObjects, OldestManifestsFirstThenTheRestInKeyOrder) {
  MemoryBackend backend;
  // Numeric order 9, 10, 100 differs both from the order planted here and from the text order of
  // the numerals, so only a sort by number passes.
  for (std::uint64_t gen : {10, 9, 100}) backend.poke(manifest_key("pc", gen), utils::as_bytes("m"));
  backend.poke(device_info_key("pc"), utils::as_bytes("i"));
  backend.poke(device_prefix("pc") + "extra", utils::as_bytes("e"));
  // Has no generation number, so it belongs to the rest and comes after "extra" and "info" in key
  // order.
  backend.poke(device_prefix("pc") + "manifest.x", utils::as_bytes("e"));
  backend.poke(device_info_key("pc-2"), utils::as_bytes("other device"));
  backend.clear_log();
  // Three manifests plus three other objects; the neighbour "pc-2" is not counted.
  EXPECT_EQ(delete_device_objects(backend, "pc"), 6u);
  std::vector<std::string> removed;
  for (const LoggedOp& op : backend.log()) {
    if (op.op == StorageOp::Remove) removed.push_back(op.key);
  }
  EXPECT_EQ(removed, (std::vector<std::string>{manifest_key("pc", 9), manifest_key("pc", 10), manifest_key("pc", 100),
                                               device_prefix("pc") + "extra", device_info_key("pc"),
                                               device_prefix("pc") + "manifest.x"}));
  EXPECT_EQ(backend.keys(), (std::vector<std::string>{device_info_key("pc-2")}));
}

TEST(DeleteDeviceObjects, StopsAtTheFirstFailureKeepingTheNewestState) {
  MemoryBackend backend;
  for (std::uint64_t gen : {1, 2, 3}) backend.poke(manifest_key("pc", gen), utils::as_bytes("m"));
  backend.poke(device_info_key("pc"), utils::as_bytes("i"));
  // Generation 1 is already gone when 2 fails, so 2, 3 and the record remain. Going oldest first
  // means an interrupted deletion still leaves the newest manifest in place.
  backend.fail_next(StorageOp::Remove, manifest_key("pc", 2), StorageError::transient("t"));
  EXPECT_EQ(delete_device_objects(backend, "pc"), std::unexpected(SyncError::from(StorageError::transient("t"))));
  EXPECT_EQ(backend.keys(),
            (std::vector<std::string>{device_info_key("pc"), manifest_key("pc", 2), manifest_key("pc", 3)}));
  // The planted failure strikes once. The repeat counts only what it deletes itself: generations 2
  // and 3 and the record, not the one removed earlier.
  EXPECT_EQ(delete_device_objects(backend, "pc"), 3u);
  EXPECT_TRUE(backend.keys().empty());
}

TEST(DeleteDeviceObjects, RefusedByANewerLibraryBeforeListing) {
  MemoryBackend backend;
  backend.poke(meta_key(), utils::as_bytes(R"({"format":2,"check":"c","write_level":3})"));
  backend.poke(device_info_key("pc"), utils::as_bytes("i"));
  auto result = delete_device_objects(backend, "pc");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, SyncError::Kind::Message);
  // No listing was requested, which shows that the level check comes first.
  EXPECT_EQ(backend.count(StorageOp::List), 0u);
  EXPECT_TRUE(backend.peek(device_info_key("pc")).has_value());
}

// A store whose listing answers with keys it was not asked for.
class StrayListing : public MemoryBackend {
 public:
  // Adds to successful listings only, so a failed one passes through unchanged. The first extra
  // key lies outside the device folder altogether; the second does start with the folder's prefix
  // but continues with "../", so a prefix comparison alone would let it through.
  StorageResult<std::vector<ObjectEntry>> list(std::string_view prefix) override {
    auto listed = MemoryBackend::list(prefix);
    if (listed) listed->push_back({std::string(kStoreRoot) + "/meta.json", 1, std::nullopt});
    if (listed) listed->push_back({device_prefix("pc") + "../x", 1, std::nullopt});
    return listed;
  }
};

TEST(DeleteDeviceObjects, LeavesKeysOutsideTheFolderAloneWithAWarning) {
  StrayListing backend;
  // Planted so that deleting the stray key would be noticed: the object must still be there
  // afterwards.
  backend.poke(meta_key(), utils::as_bytes("not json"));
  backend.poke(device_info_key("pc"), utils::as_bytes("i"));
  CapturedWarnings warnings;
  // Only the record counts; the two skipped keys do not.
  EXPECT_EQ(delete_device_objects(backend, "pc"), 1u);
  EXPECT_TRUE(backend.peek(meta_key()).has_value());
  EXPECT_NE(warnings.lines.find("[drel-sync] 列举 " + device_prefix("pc") + " 返回了范围外的键 \"" + meta_key() +
                                "\"，已跳过\n"),
            std::string::npos)
      << warnings.lines;
  EXPECT_NE(warnings.lines.find("\"" + device_prefix("pc") + "../x\""), std::string::npos);
}

TEST(DescendsFromOwn, TakesGenerationsInAnyOrderAndReportsFailedReads) {
  MemoryBackend backend;
  publish(backend, "pc", 5, 'e', 'd');
  publish(backend, "pc", 6, 'f', 'e');
  const OwnPublication own{kFiles, nonce('d'), 4};
  // Repeated generations must collapse before the walk: with 6 taken twice, its prev 'e' would be
  // compared with its own nonce 'f' and look like a broken link.
  EXPECT_EQ(descends_from_own(backend, "pc", {5, 6, 6, 5}, own), true);
  EXPECT_EQ(descends_from_own(backend, "pc", {}, own), false);
  // A failed read must stay distinct from false, which would report the folder as a stranger's.
  backend.fail_next(StorageOp::Get, manifest_key("pc", 6), StorageError::transient("t"));
  EXPECT_EQ(descends_from_own(backend, "pc", {5, 6}, own),
            std::unexpected(SyncError::from(StorageError::transient("t"))));
}

TEST(LearnLanes, OwnersOfAnyLearningObject) {
  MemoryBackend backend;
  backend.poke(learn_index_key("pc-b", 3), utils::as_bytes("x"));
  backend.poke(learn_object_key("pc-a", "abc"), utils::as_bytes("x"));
  backend.poke(learn_object_key("pc-a", "def"), utils::as_bytes("x"));
  // "Bad" is no valid id because of its capital, and "loose" sits in no lane folder. Both appear
  // among the five listed keys, yet neither yields a lane.
  backend.poke(learn_prefix() + "Bad/index.1", utils::as_bytes("x"));
  backend.poke(learn_prefix() + "loose", utils::as_bytes("x"));
  // The two objects of "pc-a" give one entry.
  EXPECT_EQ(list_learn_lanes(backend), (std::set<std::string>{"pc-a", "pc-b"}));
  auto keys = list_learn_keys(backend);
  ASSERT_HAS_VALUE(keys);
  EXPECT_EQ(keys->size(), 5u);
  EXPECT_EQ(learn_lanes_from_listing(*keys), (std::set<std::string>{"pc-a", "pc-b"}));
  backend.fail_next(StorageOp::List, learn_prefix(), StorageError::fatal("f"));
  EXPECT_EQ(list_learn_lanes(backend), std::unexpected(SyncError::from(StorageError::fatal("f"))));
}

}  // namespace
}  // namespace drel::sync
