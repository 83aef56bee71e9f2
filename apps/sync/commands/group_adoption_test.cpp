/*
 * Tests taking over a group's files and another device's identity, against a store filled by hand
 * with sealed objects. The fixture seals them with subkeys of the same test key the functions
 * receive, so they open like published ones. Each test sets up manifests, local files and a state,
 * adopts, and checks the result in the report, the folder or the state. Where an adoption must be
 * refused, the state is compared with a copy taken beforehand, since a refusal may not change it.
 */
#include "sync/commands/group_adoption.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/devices/device_info.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-utils/sha256.h"
#include "drel-utils/testing/expected.h"
#include "sync/commands/testing/command_fixture.h"
#include "sync/runner/local_changes.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::test_key;

// Manifests and blobs are sealed with this subkey and device records with the next one, matching
// the purposes the adoption code derives.
const sync::SecretKey kFiles = sync::derive_subkey(test_key(), sync::SubkeyPurpose::Files);
const sync::SecretKey kRecord = sync::derive_subkey(test_key(), sync::SubkeyPurpose::DeviceRecord);
const sync::LocalNamespace kHome{"home", sync::DeviceKind::Desktop};

class Adoption : public CommandFixture {
 public:
  // The adopting device is "pc". It publishes no manifest in these tests, so all entries come from
  // others.
  Adoption() { state = new_sync_state("pc", IdSource::Name); }

  // A live entry whose blob is in the store.
  sync::Entry live(std::string_view content, std::uint64_t lamport, std::string device) {
    // Entry and blob are tied together by this hash: it is stored in the entry and also gives the
    // object its name. Calling live() inside a manifest's file list therefore fills the store as
    // well.
    const std::string hash = utils::sha256_hex(utils::as_bytes(content));
    const std::string name = sync::object_name(kFiles, hash);
    store->poke(sync::blob_key(name), sync::seal_blob(kFiles, name, utils::as_bytes(content), false));
    return sync::Entry{.hash = sync::ContentHash::from_text(hash), .lamport = lamport, .device = std::move(device)};
  }
  void manifest(std::string device, std::uint64_t gen, sync::FileMap files) {
    // The nonce is 32 equal letters chosen by generation, so generation 4 gives 'a' + 4 = 'e'. The
    // identity test can tell from it which manifest was continued.
    sync::Manifest m{.device = device,
                     .gen = gen,
                     .lamport = 50,
                     .files = std::move(files),
                     .nonce = std::string(32, static_cast<char>('a' + gen % 6))};
    store->poke(sync::manifest_key(device, gen), sync::seal_manifest(m, kFiles));
  }
  sync::SyncResult<AdoptedFiles> adopt(bool keep_local) {
    UserFolderStore local = make_group_folder_store(runner());
    return adopt_group_files(*store, local, state, test_key(), kHome, keep_local);
  }

  SyncState state;
};

// config.toml goes to time 9 over time 7 although "zz" is the greater device, so time is compared
// before the id. compat.toml already matches, drel_setting.toml has a deletion entry, and
// drel_setting_hide.toml is in no manifest.
TEST(AdoptGroupFiles, TheNewestEntryPerKeyWinsAndTheFolderFollows) {
  Adoption f;
  f.manifest("a", 3,
             {{"groups/home/config.toml", f.live("old", 7, "zz")},
              {"groups/home/compat.toml", f.live("same", 2, "a")},
              {"groups/other/config.toml", f.live("not ours", 99, "a")}});
  f.manifest("b", 1,
             {{"groups/home/config.toml", f.live("new", 9, "b")},
              {"groups/home/drel_setting.toml", sync::Entry{.deleted = true, .lamport = 4, .device = "b"}}});
  f.put("compat.toml", "same");
  f.put("drel_setting.toml", "to delete");
  f.put("drel_setting_hide.toml", "never published");
  f.put("shared.txt", "not a group file");
  // One entry of an earlier group and one of a shared file: the first has to go, the second has to
  // stay.
  f.state.files["groups/old/config.toml"] = sync::Entry{.hash = sync::ContentHash::from_text("x")};
  f.state.files["shared.txt"] = sync::Entry{.hash = sync::ContentHash::from_text("y")};

  auto adopted = f.adopt(false);
  ASSERT_HAS_VALUE(adopted);
  EXPECT_EQ(adopted->written, (std::vector<std::string>{"config.toml"}));
  // The order follows the two loops: first the file with a deletion entry, then the one only the
  // folder scan finds.
  EXPECT_EQ(adopted->deleted, (std::vector<std::string>{"drel_setting.toml", "drel_setting_hide.toml"}));
  EXPECT_EQ(f.read("config.toml"), "new");
  EXPECT_EQ(f.read("compat.toml"), "same");
  EXPECT_FALSE(fs::exists(f.user() / "drel_setting.toml"));
  EXPECT_FALSE(fs::exists(f.user() / "drel_setting_hide.toml"));
  EXPECT_TRUE(fs::exists(f.user() / "shared.txt"));

  EXPECT_EQ(f.state.group, "home");
  // 9 is the greatest time among the adopted entries. Neither the 99 of the other group nor the 50
  // of the manifests themselves counts.
  EXPECT_EQ(f.state.lamport, 9u);
  EXPECT_FALSE(f.state.files.contains("groups/old/config.toml"));
  EXPECT_FALSE(f.state.files.contains("groups/other/config.toml"));
  EXPECT_TRUE(f.state.files.contains("shared.txt"));
  EXPECT_EQ(f.state.files.at("groups/home/config.toml").device, "b");
  EXPECT_TRUE(f.state.files.at("groups/home/drel_setting.toml").deleted);
}

// The device named in the entry decides, not the one that published the manifest: "b" wins from
// manifest "a" over "a" from manifest "c", and it wins although it is read first.
TEST(AdoptGroupFiles, EqualLamportsGoToTheGreaterDevice) {
  Adoption f;
  f.manifest("a", 1, {{"groups/home/config.toml", f.live("from b", 5, "b")}});
  f.manifest("c", 1, {{"groups/home/config.toml", f.live("from a", 5, "a")}});
  ASSERT_HAS_VALUE(f.adopt(false));
  EXPECT_EQ(f.read("config.toml"), "from b");
}

TEST(AdoptGroupFiles, KeepLocalRecordsTheEntriesAndTouchesNoFile) {
  Adoption f;
  f.manifest("a", 1, {{"groups/home/config.toml", f.live("theirs", 5, "a")}});
  f.put("config.toml", "mine");
  f.put("compat.toml", "mine too");
  auto adopted = f.adopt(true);
  ASSERT_HAS_VALUE(adopted);
  EXPECT_TRUE(adopted->written.empty());
  EXPECT_TRUE(adopted->deleted.empty());
  EXPECT_EQ(f.read("config.toml"), "mine");
  EXPECT_TRUE(fs::exists(f.user() / "compat.toml"));
  EXPECT_TRUE(f.state.files.contains("groups/home/config.toml"));
}

// compat.toml comes first in key order and its blob is good, yet it is not written, because all
// content has to be fetched before the batch is applied.
TEST(AdoptGroupFiles, ABadBlobWritesNothingAndKeepsTheState) {
  Adoption f;
  sync::Entry good = f.live("good", 5, "a");
  sync::Entry swapped = f.live("swapped", 6, "a");
  // The object named after one content holds another's.
  const std::string name = sync::object_name(kFiles, swapped.hash);
  // Sealed with the right key and name, so it opens. Only the hash of the opened bytes gives the
  // swap away.
  f.store->poke(sync::blob_key(name), sync::seal_blob(kFiles, name, utils::as_bytes("other"), false));
  f.manifest("a", 1, {{"groups/home/compat.toml", good}, {"groups/home/config.toml", swapped}});
  f.put("config.toml", "mine");
  const SyncState before = f.state;
  auto adopted = f.adopt(false);
  ASSERT_FALSE(adopted.has_value());
  EXPECT_EQ(adopted.error().text, "blob " + name + " 损坏或被调换");
  EXPECT_EQ(f.read("config.toml"), "mine");
  EXPECT_FALSE(fs::exists(f.user() / "compat.toml"));
  EXPECT_EQ(f.state, before);

  // With the object gone, the same entry now fails as missing and no longer as damaged.
  f.store->remove(sync::blob_key(name));
  EXPECT_EQ(f.adopt(false).error().text, "远端缺少 blob " + name);
}

// Generation 2 is tried first and does not open, so generation 1 supplies the entry.
TEST(AdoptGroupFiles, AnUnreadableNewestManifestFallsBackToTheOneBefore) {
  Adoption f;
  f.manifest("a", 1, {{"groups/home/config.toml", f.live("older", 5, "a")}});
  f.store->poke(sync::manifest_key("a", 2), utils::as_bytes("garbage"));
  ASSERT_HAS_VALUE(f.adopt(false));
  EXPECT_EQ(f.read("config.toml"), "older");
}

TEST(AdoptDeviceIdentity, ContinuesTheChainAndTheRecordsGroup) {
  Adoption f;
  f.manifest("old", 4, {{"a.txt", f.live("x", 3, "old")}});
  sync::DeviceInfo info{"n", "windows", "0.136.0", {"files"}, 1, "home", "家", 77, 2};
  ASSERT_HAS_VALUE(sync::write_device_info(*f.store, kRecord, "old", info));
  f.state.files["b.txt"] = sync::Entry{.hash = sync::ContentHash::from_text("h")};
  auto group = adopt_device_identity(*f.store, f.state, test_key(), "old");
  ASSERT_HAS_VALUE(group);
  EXPECT_EQ(*group, "home");
  EXPECT_EQ(f.state.device, "old");
  EXPECT_EQ(f.state.gen, 4u);
  // This is the manifest's own time, not the 3 of the entry inside it.
  EXPECT_EQ(f.state.lamport, 50u);
  EXPECT_EQ(f.state.last_nonce, std::string(32, 'e'));
  // The old state's b.txt is dropped, and the manifest's a.txt is not copied in either: only the
  // chain is continued.
  EXPECT_TRUE(f.state.files.empty());
  EXPECT_EQ(f.state.group_name, "家");
  EXPECT_EQ(f.state.group_name_at, 77u);
  EXPECT_TRUE(f.state.identity_confirmed);
}

TEST(AdoptDeviceIdentity, WithoutReadableHistory) {
  Adoption f;
  const SyncState before = f.state;
  // "Bad" breaks the id rule. "ghost" on the next line meets it but has neither a manifest nor a
  // record.
  EXPECT_EQ(adopt_device_identity(*f.store, f.state, test_key(), "Bad").error().text, "设备号 Bad 不可用");
  EXPECT_EQ(adopt_device_identity(*f.store, f.state, test_key(), "ghost").error().text, "设备 ghost 没有可读的清单");
  // A record but manifests that cannot be read: continuing would fork its chain.
  sync::DeviceInfo info{"n", "windows", "0.136.0", {"files"}, 1, "Upper", "", 0, 2};
  ASSERT_HAS_VALUE(sync::write_device_info(*f.store, kRecord, "fresh", info));
  f.store->poke(sync::manifest_key("fresh", 1), utils::as_bytes("garbage"));
  EXPECT_EQ(adopt_device_identity(*f.store, f.state, test_key(), "fresh").error().text, "设备 fresh 没有可读的清单");
  // The three refusals above worked on the same state, so one comparison covers them all.
  EXPECT_EQ(f.state, before);
  // A record alone: an empty history, and a group breaking the id rule gives way to the id.
  f.store->remove(sync::manifest_key("fresh", 1));
  EXPECT_EQ(adopt_device_identity(*f.store, f.state, test_key(), "fresh"), std::string("fresh"));
  // With no manifest to continue, generation and nonce keep the values of a new state.
  EXPECT_EQ(f.state.gen, 0u);
  EXPECT_EQ(f.state.last_nonce, "");
}

}  // namespace
}  // namespace drel::sync_service
