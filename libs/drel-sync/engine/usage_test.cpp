/*
 * Checks the storage report against stores built in memory. A StorageUsage test pokes objects of
 * chosen sizes, sealed manifests and lane indexes into the Fixture's backend, runs
 * `compute_storage_usage` over it and compares the sums. Blob names, manifests and indexes depend
 * on keys derived from one test key, so an object and the entry that names it meet only when both
 * use the same subkey. Sealed objects have no size written down here; the tests read it back from
 * the backend. The last test covers `resource_kind` alone and needs no store.
 */
#include "drel-sync/engine/usage.h"

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"
#include "drel-utils/log.h"
#include "drel-utils/testing/expected.h"

namespace drel::sync {
namespace {

using test::MemoryBackend;

const SecretKey kKey = SecretKey::from(utils::Bytes(32, 3)).value();
// The fixture names and seals with this subkey, while `compute` hands over `kKey` itself: the
// report finds the objects only if it derives the same subkey.
const SecretKey kFiles = derive_subkey(kKey, SubkeyPurpose::Files);
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kHashC(64, 'c');

// The store name is derived from the content hash, so an object poked here is the one that a
// manifest entry with the same `hash` refers to.
std::string blob(const std::string& hash) { return blob_key(object_name(kFiles, hash)); }

// A store under construction: objects of given sizes, manifests and lane indexes sealed
// with the test key.
class Fixture {
 public:
  MemoryBackend backend;

  // Only the size matters for plain objects. Poked under an index or manifest key, the filler
  // bytes stand for an object that cannot be opened.
  void object(const std::string& key, std::size_t size) { backend.poke(key, utils::Bytes(size, 'x')); }

  // `gen` also serves as the lamport value. Passing another `files` key gives a manifest that is
  // listed like the others but does not open with the test key.
  void manifest(const std::string& device, std::uint64_t gen, std::map<std::string, std::string> live,
                std::vector<std::string> deleted = {}, const SecretKey& files = kFiles) {
    Manifest m{.device = device, .gen = gen, .lamport = gen, .nonce = std::string(32, '0')};
    for (auto& [file_key, hash] : live)
      m.files[file_key] = Entry{.hash = ContentHash::from_text(hash), .lamport = 1, .device = device};
    // A deleted entry carries no hash, so it refers to no blob and keeps none alive.
    for (auto& file_key : deleted) m.files[file_key] = Entry{.deleted = true, .lamport = 1, .device = device};
    backend.poke(manifest_key(device, gen), seal_manifest(m, files));
  }

  // Builds the index as JSON by hand, for example {"gen":7,"objects":{"temp.dict.yaml":"bbb..."}},
  // mapping a file name to its content hash.
  void index(const std::string& lane, std::uint64_t gen, const std::map<std::string, std::string>& objects) {
    utils::json::OrderedValue doc = utils::json::OrderedValue::object();
    doc["gen"] = gen;
    doc["objects"] = utils::json::OrderedValue::object();
    for (const auto& [name, hash] : objects) doc["objects"][name] = hash;
    std::string text = utils::json::dump_compact(doc);
    // Lane and generation go into both the key and the associated data; if the two differed, the
    // index would not open.
    backend.poke(learn_index_key(lane, gen),
                 seal_object(kFiles, learn_index_aad(lane, gen), utils::as_bytes(text), false));
  }

  // The key must already be in the backend, as the result of `peek` is dereferenced unchecked.
  std::size_t size_of(const std::string& key) { return backend.peek(key)->size(); }

  SyncResult<StorageUsage> compute(std::function<bool()> cancelled = [] { return false; }) {
    return compute_storage_usage(backend, kKey, cancelled);
  }
};

// Collects log output for as long as it lives. The sink holds `this`, so the object must stay
// where it was made; the destructor takes the sink out again before `lines` goes away.
class CapturedWarnings {
 public:
  CapturedWarnings() {
    utils::set_stderr_sink_for_tests([this](std::string_view text) { lines += text; });
  }
  ~CapturedWarnings() { utils::set_stderr_sink_for_tests({}); }
  std::string lines;
};

// With no manifest at all the references are known to be none, so both optional figures are
// present and zero, not absent.
TEST(StorageUsage, HeaderOnlyStore) {
  Fixture f;
  f.object(meta_key(), 120);
  auto usage = f.compute();
  ASSERT_HAS_VALUE(usage);
  EXPECT_EQ(
      *usage,
      (StorageUsage{.total = 120, .blobs = 0, .blobs_unreferenced = 0, .other = 120, .resources = ResourceUsage{}}));
}

// Only the two newest manifests of a device count. For pc-1 these are generations 2 and 3, so
// `kHashC`, named by generation 1 alone, is left unreferenced with its 400 bytes.
TEST(StorageUsage, AttributesBlobsToReferencesAndKinds) {
  Fixture f;
  f.object(meta_key(), 10);
  f.object(blob(kHashA), 100);  // a theme on pc-1 and a shared file on pc-2: no kind
  f.object(blob(kHashB), 200);  // only schemas
  f.object(blob(kHashC), 400);  // referenced only by pc-1's third-newest manifest
  f.manifest("pc-1", 1, {{"themes/old.yaml", kHashC}});
  f.manifest("pc-1", 2, {{"themes/a.yaml", kHashA}});
  f.manifest("pc-1", 3, {{"desktop/schemas/b.yaml", kHashB}}, {"themes/old.yaml"});
  f.manifest("pc-2", 5, {{"default.custom.yaml", kHashA}, {"schemas/b.yaml", kHashB}});
  std::uint64_t manifests = 0;
  for (auto [device, gen] :
       std::vector<std::pair<std::string, int>>{{"pc-1", 1}, {"pc-1", 2}, {"pc-1", 3}, {"pc-2", 5}}) {
    manifests += f.size_of(manifest_key(device, gen));
  }
  auto usage = f.compute();
  ASSERT_HAS_VALUE(usage);
  EXPECT_EQ(usage->blobs, 700u);
  EXPECT_EQ(usage->blobs_unreferenced, 400u);
  // `kHashA` is a theme for pc-1 but has no kind for pc-2, so its 100 bytes go to no kind.
  // `kHashB` is a schema in both manifests and its 200 bytes count once.
  EXPECT_EQ(usage->resources, (ResourceUsage{.themes = 0, .extensions = 0, .schemas = 200}));
  EXPECT_EQ(usage->other, 10 + manifests);
  EXPECT_EQ(usage->total, 710 + manifests);
  EXPECT_TRUE(usage->devices.empty());
}

// A single manifest that does not open makes the references of the whole store unknown, so both
// figures drop out, while the sums taken from the listing stay exact.
TEST(StorageUsage, ManifestUnderAnotherKeyDropsOnlyTheReferenceFigures) {
  CapturedWarnings warnings;
  Fixture f;
  f.object(blob(kHashA), 100);
  f.manifest("pc-1", 1, {{"a.txt", kHashA}});
  f.manifest("pc-2", 1, {{"b.txt", kHashA}}, {}, SecretKey::from(utils::Bytes(32, 9)).value());
  auto usage = f.compute();
  ASSERT_HAS_VALUE(usage);
  EXPECT_EQ(usage->blobs, 100u);
  EXPECT_EQ(usage->blobs_unreferenced, std::nullopt);
  EXPECT_EQ(usage->resources, std::nullopt);
  EXPECT_EQ(usage->total, 100 + f.size_of(manifest_key("pc-1", 1)) + f.size_of(manifest_key("pc-2", 1)));
  EXPECT_NE(warnings.lines.find("[drel-sync] 有设备清单解不开，等待回收的大小无法确定: "), std::string::npos);
}

// An object counts as statistics when an index names it under "stats/"; here generation 8 alone
// does. The indexes themselves and "leftover", which no index names, go to the learned bytes.
TEST(StorageUsage, LanesSplitStatisticsFromLearningData) {
  Fixture f;
  const std::string stats_object = learn_object_key("pc-1", object_name(kFiles, kHashA));
  f.object(stats_object, 30);
  f.object(learn_object_key("pc-1", object_name(kFiles, kHashB)), 50);
  f.object(learn_object_key("pc-1", "leftover"), 7);
  f.index("pc-1", 7, {{"temp.dict.yaml", kHashB}});
  f.index("pc-1", 8, {{"temp.dict.yaml", kHashB}, {"stats/2026-01.txt", kHashA}});
  f.object(learn_prefix() + "PC-1/obj/x", 11);  // not a device id: other
  f.object(learn_prefix() + "pc-3", 13);        // no lane segment: other
  auto usage = f.compute();
  ASSERT_HAS_VALUE(usage);
  const std::uint64_t indexes = f.size_of(learn_index_key("pc-1", 7)) + f.size_of(learn_index_key("pc-1", 8));
  ASSERT_EQ(usage->devices.size(), 1u);
  EXPECT_EQ(usage->devices[0], (DeviceUsage{"pc-1", 50 + 7 + indexes, 30}));
  // The two keys that belong to no lane, 11 + 13 bytes.
  EXPECT_EQ(usage->other, 24u);
}

TEST(StorageUsage, UnreadableIndexCountsItsStatisticsAsLearned) {
  Fixture f;
  const std::string stats_object = learn_object_key("pc-1", object_name(kFiles, kHashA));
  f.object(stats_object, 30);
  f.index("pc-1", 4, {{"stats/2026-01.txt", kHashA}});
  // Generations 9 and 4 are now the two that get read, and the one that opens is enough to
  // recognise the statistics.
  f.object(learn_index_key("pc-1", 9), 44);  // newest, but not sealed
  auto usage = f.compute();
  ASSERT_HAS_VALUE(usage);
  EXPECT_EQ(usage->devices[0].stats, 30u);  // index 4 is still among the newest two
  // Generation 8 pushes 4 out of the newest two. Neither 9 nor 8 opens, so the 30 bytes can no
  // longer be told from learning data and move to `learned`.
  f.object(learn_index_key("pc-1", 8), 45);
  usage = f.compute();
  ASSERT_HAS_VALUE(usage);
  EXPECT_EQ(usage->devices[0].stats, 0u);
  EXPECT_EQ(usage->devices[0].learned, 30 + 44 + 45 + f.size_of(learn_index_key("pc-1", 4)));
}

TEST(StorageUsage, UnsafeKeysAreLoggedAndCountNowhere) {
  CapturedWarnings warnings;
  Fixture f;
  f.object(meta_key(), 5);
  f.object(std::string(kStoreRoot) + "/blobs//x", 99);
  auto usage = f.compute();
  ASSERT_HAS_VALUE(usage);
  EXPECT_EQ(usage->total, 5u);
  // Comparing the whole output also shows that the skipped key causes one warning and nothing else
  // is logged.
  EXPECT_EQ(warnings.lines,
            "[drel-sync] 列举 drelinput-sync/v1/ 返回了范围外的键 drelinput-sync/v1/blobs//x，已跳过\n");
}

TEST(StorageUsage, FailuresAndCancellation) {
  Fixture f;
  f.object(meta_key(), 5);
  f.index("pc-1", 1, {});
  f.manifest("pc-1", 1, {});

  f.backend.fail_next(test::StorageOp::List, "", StorageError::transient("down"));
  auto listing = f.compute();
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error(), SyncError::from(StorageError::transient("down")));

  // The listing failure was used up by the run before, so this run lists normally and gets as far
  // as the manifest.
  f.backend.fail_next(test::StorageOp::Get, manifest_key("pc-1", 1), StorageError::auth("no"));
  EXPECT_EQ(f.compute().error(), SyncError::from(StorageError::auth("no")));

  // Stopped while the lanes are read: no partial report.
  int calls = 0;
  // The first poll answers false and the second true, so the run is under way when it is told to
  // stop.
  auto cancelled = f.compute([&] { return ++calls > 1; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), SyncError::local("统计已取消"));
}

// Just one platform folder is taken off. "desktop/mobile/skins/a" leaves "mobile/skins/a", a
// theme, while "mobile/skins/a" leaves "skins/a", which has no kind. Segments are compared whole,
// so "themes2" does not match.
TEST(ResourceKind, ByFirstSegmentAfterThePlatformFolder) {
  EXPECT_EQ(resource_kind("themes/a"), ResourceKind::Themes);
  EXPECT_EQ(resource_kind("desktop/themes/a"), ResourceKind::Themes);
  EXPECT_EQ(resource_kind("mobile/skins/a"), std::nullopt);
  EXPECT_EQ(resource_kind("desktop/mobile/skins/a"), ResourceKind::Themes);
  EXPECT_EQ(resource_kind("extensions/x/extension.toml"), ResourceKind::Extensions);
  EXPECT_EQ(resource_kind("mobile/schemas/x"), ResourceKind::Schemas);
  EXPECT_EQ(resource_kind("groups/g/themes/a"), std::nullopt);
  EXPECT_EQ(resource_kind("themes2/a"), std::nullopt);
}

}  // namespace
}  // namespace drel::sync
