/*
 * Covers confirming, claiming and renaming a device id, purging a departed device, and the helpers
 * that pick free numbers and switch ids. Two fixtures supply the starting points: an unconfirmed
 * "pc", and a confirmed one with a manifest history of its own. The tests place records, manifests
 * and learning lanes in the store, run a handler, and compare the reply with the resulting state
 * and store keys. A recurring check is that ids which did not belong to this device are not queued
 * for retirement, and that refusals leave the state unchanged.
 */
#include "sync/commands/identity_commands.h"

#include <gtest/gtest.h>

#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/devices/device_info.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/manifest.h"
#include "drel-utils/testing/expected.h"
#include "sync/commands/identity_helpers.h"
#include "sync/commands/testing/command_fixture.h"
#include "sync/identity/library_identity.h"

namespace drel::sync_service {
namespace {

using test::StorageOp;
using testing::CommandFixture;
using testing::error;
using testing::LogCapture;
using testing::test_key;
using utils::json::Value;

// Records and manifests must be sealed under these subkeys of the test key, or the handlers could
// not read what the tests put into the store.
const sync::SecretKey kRecord = sync::derive_subkey(test_key(), sync::SubkeyPurpose::DeviceRecord);
const sync::SecretKey kFiles = sync::derive_subkey(test_key(), sync::SubkeyPurpose::Files);

// A desktop device whose group has no name and stamp 0. Tests that need another kind change the
// platform afterwards.
sync::DeviceInfo record(std::string group) {
  return sync::DeviceInfo{"n", "windows", "0.136.0", {"files"}, 1, std::move(group), "", 0, 2};
}

// The reply shape shared by confirming and claiming.
Value identity(std::string device, std::string group) {
  return Value{{"ok", true}, {"device", std::move(device)}, {"group", std::move(group)}};
}

// A device with credentials and key that has not yet established that "pc" is its own id. Whatever
// the store holds under "pc" may therefore be a stranger's.
class Unconfirmed : public CommandFixture {
 public:
  Unconfirmed() {
    with_password();
    with_key();
    runner().sync_state = new_sync_state("pc", IdSource::Name);
  }
  void publish(const std::string& id, const std::string& group) {
    ASSERT_HAS_VALUE(sync::write_device_info(*store, kRecord, id, record(group)));
  }
  // The nonces are one letter repeated 32 times, so a chain can be written briefly: each manifest
  // names its predecessor's nonce in prev. A prev of 0 leaves that field empty.
  void manifest(const std::string& id, std::uint64_t gen, char nonce, char prev) {
    sync::Manifest m{
        .device = id, .gen = gen, .nonce = std::string(32, nonce), .prev = prev ? std::string(32, prev) : ""};
    store->poke(sync::manifest_key(id, gen), sync::seal_manifest(m, kFiles));
  }
};

// The fixture has neither credentials nor key here, so the answers can come from the state alone.
// An empty group is reported as "pc", and nothing is saved.
TEST(ConfirmIdentity, AConfirmedDeviceKeepsWhatItHas) {
  CommandFixture f;
  f.runner().sync_state = new_sync_state("pc", IdSource::Name);
  f.runner().sync_state.identity_confirmed = true;
  f.runner().sync_state.group = "";
  EXPECT_EQ(f.run(handle_confirm_identity), identity("pc", "pc"));
  f.runner().sync_state.group = "home";
  EXPECT_EQ(f.run(handle_confirm_identity), identity("pc", "home"));
  EXPECT_FALSE(std::filesystem::exists(f.test_runner().state_file()));
}

// Without a key the reply concerns the key; once that is present, the missing credentials are
// reported. Neither attempt may confirm the identity.
TEST(ConfirmIdentity, NeedsTheKeyThenTheStore) {
  CommandFixture f;
  EXPECT_EQ(f.run(handle_confirm_identity), error("本机尚未加入加密同步"));
  f.with_key();
  EXPECT_EQ(f.run(handle_confirm_identity), error("尚未保存存储凭据（密码或访问密钥）"));
  EXPECT_FALSE(f.runner().sync_state.identity_confirmed);
}

TEST(ConfirmIdentity, AFreeIdStartsASingleDeviceGroup) {
  Unconfirmed f;
  // Leftovers of an earlier group: a name, its stamp, one group file and a halt. Confirming must
  // clear them, but keep a.txt, which belongs to no group.
  f.runner().sync_state.group_name = "旧名";
  f.runner().sync_state.group_name_at = 5;
  f.runner().sync_state.files["groups/x/config.toml"] =
      sync::Entry{.hash = sync::ContentHash::from_text(std::string(64, 'a'))};
  f.runner().sync_state.files["a.txt"] = sync::Entry{.hash = sync::ContentHash::from_text(std::string(64, 'b'))};
  f.runner().sync_state.retry.halted = Halt::error("x");
  LogCapture log;
  EXPECT_EQ(f.run(handle_confirm_identity), identity("pc", "pc"));
  const SyncState& state = f.runner().sync_state;
  EXPECT_TRUE(state.identity_confirmed);
  EXPECT_EQ(state.group, "pc");
  EXPECT_EQ(state.group_name, "");
  EXPECT_EQ(state.group_name_at, 0u);
  EXPECT_EQ(state.files.size(), 1u);
  EXPECT_FALSE(state.retry.halted);
  EXPECT_TRUE(std::filesystem::exists(f.test_runner().state_file()));
  EXPECT_TRUE(log.has(" UTC [sync] 已确认本机身份（单机组 pc）\n")) << log.text;
}

// "pc" is held through its record and "pc-2" through nothing but a learning lane, so the first
// free id is "pc-3". The group takes the same number.
TEST(ConfirmIdentity, AnIdHeldByAnotherDeviceMovesToTheNextFreeNumber) {
  Unconfirmed f;
  f.publish("pc", "pc");
  f.store->poke(sync::learn_index_key("pc-2", 1), utils::as_bytes("lane only"));
  // An entry that would retire "pc" has to disappear once "pc" turns out to belong to someone
  // else.
  f.runner().sync_state.retired_ids.push_back({"pc", "n", 1});
  LogCapture log;
  EXPECT_EQ(f.run(handle_confirm_identity), identity("pc-3", "pc-3"));
  EXPECT_EQ(f.runner().sync_state.device, "pc-3");
  EXPECT_TRUE(f.runner().sync_state.retired_ids.empty());  // the other device's data is never deleted
  EXPECT_TRUE(log.has("设备号 pc 已被占用，本机改用 pc-3")) << log.text;
  EXPECT_TRUE(f.store->peek(sync::device_info_key("pc")));
}

// The device id "pc" itself is free. Only the group name is used, by "other", so the id stays and
// the group alone gets a number.
TEST(ConfirmIdentity, AGroupNamedAfterThisIdTakesTheNextNumber) {
  Unconfirmed f;
  f.publish("other", "pc");
  EXPECT_EQ(f.run(handle_confirm_identity), identity("pc", "pc-2"));
}

// The saved state ends at generation 4 with nonce d. Manifest 5 names d as its predecessor and 6
// names e, so the chain continues from this device's own history and the id is kept.
TEST(ConfirmIdentity, OwnPublicationsBeforeTheStateWasSavedKeepTheId) {
  Unconfirmed f;
  f.runner().sync_state.gen = 4;
  f.runner().sync_state.last_nonce = std::string(32, 'd');
  f.manifest("pc", 5, 'e', 'd');
  f.manifest("pc", 6, 'f', 'e');
  EXPECT_EQ(f.run(handle_confirm_identity), identity("pc", "pc"));

  // The same folder under a stranger's chain is someone else's.
  Unconfirmed g;
  g.runner().sync_state.gen = 4;
  g.runner().sync_state.last_nonce = std::string(32, 'd');
  // Generation 5 is again one higher, but it names x as its predecessor instead of d. The chain
  // does not connect, so the device moves to "pc-2".
  g.manifest("pc", 5, 'e', 'x');
  EXPECT_EQ(g.run(handle_confirm_identity), identity("pc-2", "pc-2"));
}

TEST(ConfirmIdentity, StoreFailuresLeaveTheIdentityUnconfirmed) {
  Unconfirmed f;
  // The injected failure hits the listing of devices, before anything is known about which ids are
  // free.
  f.store->fail_next(StorageOp::List, sync::devices_prefix(), sync::StorageError::transient("t"));
  EXPECT_EQ(f.run(handle_confirm_identity), error("网络不可达或服务暂时不可用，稍后自动重试（t）"));
  EXPECT_FALSE(f.runner().sync_state.identity_confirmed);
}

TEST(IdentityHelpers, GroupNumbersSkipTheOwnRecordAndTheAvoidedId) {
  // Covers three kinds of entry: groups used by others, the device's own record, and a record that
  // cannot be read, which contributes no group.
  sync::Roster roster{{"a", record("pc")},
                      {"b", record("pc-2")},
                      {"pc", record("pc-3")},
                      {"c", std::unexpected(sync::SyncError::local("x"))}};
  // "pc" and "pc-2" are used by a and b. "pc-3" appears only in the device's own record, which is
  // skipped, so it counts as free.
  EXPECT_EQ(allocate_group_number(roster, "pc", "pc", std::nullopt), "pc-3");
  // For device "x" the record of "pc" is another device's, so "pc-3" is used as well and the
  // result is "pc-4".
  EXPECT_EQ(allocate_group_number(roster, "pc", "x", std::nullopt), "pc-4");
  // The own record is skipped as before, but this time "pc-3" is also the group to avoid.
  EXPECT_EQ(allocate_group_number(roster, "pc", "pc", std::string("pc-3")), "pc-4");
  EXPECT_EQ(allocate_group_number({}, "pc", "pc", std::nullopt), "pc");
}

TEST(IdentityHelpers, SwitchingIdsRetiresTheOldOneOnlyWhenTheNewIsFree) {
  test::MemoryBackend store;
  SyncState state = new_sync_state("pc", IdSource::Name);
  state.gen = 3;
  state.last_nonce = "n";
  state.published_digest = "d";
  state.lamport = 9;
  store.poke(sync::device_info_key("taken"), utils::as_bytes("i"));
  SyncState before = state;
  // One id is in use and two are malformed. They get the same reply, and the state must come out
  // identical to what went in.
  for (std::string bad : {"taken", "Bad", ""}) {
    EXPECT_EQ(switch_device_id(store, state, bad),
              std::unexpected(sync::SyncError::local("设备号 " + bad + " 不可用")));
    EXPECT_EQ(state, before);
  }
  ASSERT_HAS_VALUE(switch_device_id(store, state, "laptop"));
  EXPECT_EQ(state.device, "laptop");
  // Generation, nonce and published digest describe the old id's publications and start over. The
  // lamport value is kept, so later changes still order after earlier ones.
  EXPECT_EQ(state.gen, 0u);
  EXPECT_EQ(state.last_nonce, "");
  EXPECT_EQ(state.published_digest, "");
  EXPECT_EQ(state.lamport, 9u);
  EXPECT_EQ(state.retired_ids, (std::vector<RetiredId>{{"pc", "n", 3}}));
}

// Adds an established identity: generation 7 and a nonce of n's, which the tests later expect in
// the retirement entry. The empty group stands for "pc".
class Confirmed : public Unconfirmed {
 public:
  Confirmed() {
    SyncState& state = runner().sync_state;
    state.identity_confirmed = true;
    state.group = "";
    state.gen = 7;
    state.last_nonce = std::string(32, 'n');
  }
};

TEST(RenameDevice, RefusesBeforeTouchingAnything) {
  Confirmed f;
  // "lane-owner" has a learning lane but no record, "holder" has a record but no lane. Either is
  // enough to make the id unavailable.
  f.store->poke(sync::learn_index_key("lane-owner", 1), utils::as_bytes("lane"));
  f.publish("holder", "holder");
  const SyncState before = f.runner().sync_state;
  struct Case {
    Value args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {nullptr, "缺少参数 id"},
      {Value{{"id", ""}}, "缺少参数 id"},
      {Value{{"id", 7}}, "缺少参数 id"},
      {Value{{"id", "pc"}}, "新设备号与当前相同"},
      {Value{{"id", "lane-owner"}}, "设备号 lane-owner 不可用"},
      {Value{{"id", "holder"}}, "设备号 holder 不可用"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.run(handle_rename_device, c.args), error(c.text)) << c.args.dump();
    EXPECT_EQ(f.runner().sync_state, before);
  }
  // The wording may depend on which check catches the malformed id, so the test asks only that the
  // reply names it and the state stays equal.
  for (const std::string& bad : std::vector<std::string>{"Bad", "-pc", "a/../b", std::string(25, 'a')}) {
    auto reply = f.run(handle_rename_device, Value{{"id", bad}});
    ASSERT_FALSE(reply.has_value()) << bad;
    EXPECT_NE(reply.error().find(bad), std::string::npos) << reply.error();
    EXPECT_EQ(f.runner().sync_state, before);
  }
  EXPECT_FALSE(std::filesystem::exists(f.test_runner().state_file()));
}

// The old id is queued with the nonce and generation the fixture set. The empty group must become
// the explicit "pc", or it would silently turn into "laptop" along with the id.
TEST(RenameDevice, AnOwnedIdIsRetiredAndTheGroupKeepsItsName) {
  Confirmed f;
  LogCapture log;
  EXPECT_EQ(f.run(handle_rename_device, Value{{"id", "laptop"}}), (Value{{"ok", true}, {"device", "laptop"}}));
  const SyncState& state = f.runner().sync_state;
  EXPECT_EQ(state.device, "laptop");
  EXPECT_EQ(state.group, "pc");
  EXPECT_EQ(state.retired_ids, (std::vector<RetiredId>{{"pc", std::string(32, 'n'), 7}}));
  EXPECT_TRUE(std::filesystem::exists(f.test_runner().state_file()));
  EXPECT_TRUE(log.has("设备号已改为 laptop")) << log.text;
}

// The rename itself works without confirmation and does not confirm anything. The old id is
// dropped from the retirement list because its objects may be another device's.
TEST(RenameDevice, AnIdThatWasNeverThisDevicesIsNotRetired) {
  Unconfirmed f;
  EXPECT_EQ(f.run(handle_rename_device, Value{{"id", "laptop"}}), (Value{{"ok", true}, {"device", "laptop"}}));
  EXPECT_TRUE(f.runner().sync_state.retired_ids.empty());
  EXPECT_FALSE(f.runner().sync_state.identity_confirmed);
}

TEST(PurgeDevice, RefusesOwnAndListedDevices) {
  Confirmed f;
  f.publish("tablet", "tablet");
  f.manifest("phone", 1, 'a', 0);  // in the roster without a readable record
  f.store->poke(sync::learn_index_key("tablet", 1), utils::as_bytes("lane"));
  f.store->poke(sync::learn_index_key("phone", 1), utils::as_bytes("lane"));
  // Compared with the keys at the end, to show that no refusal deleted anything.
  const auto keys = f.store->keys();
  EXPECT_EQ(f.run(handle_purge_device), error("缺少参数 device"));
  EXPECT_EQ(f.run(handle_purge_device, Value{{"device", "pc"}}), error("不能清除本机的学习数据"));
  EXPECT_EQ(f.run(handle_purge_device, Value{{"device", "tablet"}}), error("设备 tablet 仍在名册里，须先移除"));
  EXPECT_EQ(f.run(handle_purge_device, Value{{"device", "phone"}}), error("设备 phone 仍在名册里，须先移除"));
  // This id is not in the roster, so it gets past that check and has to be refused by the deletion
  // itself.
  auto bad = f.run(handle_purge_device, Value{{"device", "../x"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("../x"), std::string::npos) << bad.error();
  EXPECT_EQ(f.store->keys(), keys);
}

TEST(PurgeDevice, DeletesTheLaneOfARemovedDevice) {
  Confirmed f;
  f.store->poke(sync::learn_index_key("old", 1), utils::as_bytes("lane"));
  f.store->poke(sync::learn_index_key("old", 2), utils::as_bytes("lane"));
  f.store->poke(sync::learn_index_key("gone", 1), utils::as_bytes("lane"));
  // Both devices are known to have left data behind. Purging one must take just that one off the
  // list.
  f.runner().removed_with_data = {"gone", "old"};
  f.runner().learning.last_ok = 99;
  LogCapture log;
  // The lane of "old" consists of two objects, which is the number reported; the lane of "gone"
  // must survive.
  EXPECT_EQ(f.run(handle_purge_device, Value{{"device", "old"}}), (Value{{"ok", true}, {"removed", 2}}));
  EXPECT_FALSE(f.store->peek(sync::learn_index_key("old", 1)));
  EXPECT_TRUE(f.store->peek(sync::learn_index_key("gone", 1)));
  EXPECT_EQ(f.runner().removed_with_data, (std::vector<std::string>{"gone"}));
  // The earlier success time of 99 is reset, so the next learning round is not put off by it.
  EXPECT_EQ(f.runner().learning.last_ok, 0u);
  EXPECT_TRUE(log.has("已清除设备 old 的学习数据（2 个对象）")) << log.text;
}

TEST(ClaimDevice, RefusalsComeBeforeAnyChange) {
  Confirmed f;
  // Written first as a desktop record and then overwritten below, so the phone ends up as an
  // android device in the roster.
  f.publish("phone", "phone");
  sync::DeviceInfo mobile = record("phone");
  mobile.platform = "android";
  ASSERT_HAS_VALUE(sync::write_device_info(*f.store, kRecord, "phone", mobile));
  const SyncState before = f.runner().sync_state;
  EXPECT_EQ(f.run(handle_claim_device), error("缺少参数 dev"));
  EXPECT_EQ(f.run(handle_claim_device, Value{{"dev", "pc"}}), error("不能认领本机"));
  EXPECT_EQ(f.run(handle_claim_device, Value{{"dev", "phone"}}),
            error("phone 与本机不是同一类设备（桌面与手机），不能恢复为它"));
  // Malformed ids are refused before the store is read, and the check on the backup folder below
  // confirms that no backup was made for them.
  EXPECT_EQ(f.run(handle_claim_device, Value{{"dev", "../pc"}}), error("本地文件处理失败：设备号 ../pc 不可用"));
  EXPECT_EQ(f.run(handle_claim_device, Value{{"dev", "Phone"}}), error("本地文件处理失败：设备号 Phone 不可用"));
  EXPECT_FALSE(std::filesystem::exists(f.runner().config.user_dir / "data/.backup"));
  // Without readable history the claim fails after the backup.
  auto ghost = f.run(handle_claim_device, Value{{"dev", "ghost"}});
  ASSERT_FALSE(ghost.has_value());
  EXPECT_NE(ghost.error().find("设备 ghost 没有可读的清单"), std::string::npos) << ghost.error();
  EXPECT_TRUE(std::filesystem::exists(f.runner().config.user_dir / "data/.backup/sync"));
  EXPECT_EQ(f.runner().sync_state, before);
}

TEST(ClaimDevice, TakesOverTheIdAndRetiresTheOwnedOne) {
  Confirmed f;
  f.publish("old", "old");
  f.manifest("old", 3, 'c', 'b');
  f.runner().sync_state.retry.halted = Halt::error("x");
  LogCapture log;
  EXPECT_EQ(f.run(handle_claim_device, Value{{"dev", "old"}}), identity("old", "old"));
  const SyncState& state = f.runner().sync_state;
  EXPECT_EQ(state.device, "old");
  // Generation and nonce come from the claimed device's manifest, so the next publication
  // continues its chain instead of starting another.
  EXPECT_EQ(state.gen, 3u);
  EXPECT_EQ(state.last_nonce, std::string(32, 'c'));
  EXPECT_TRUE(state.identity_confirmed);
  EXPECT_FALSE(state.retry.halted);
  // The retirement entry describes the previous identity, with the values it had before the claim
  // replaced them.
  EXPECT_EQ(state.retired_ids, (std::vector<RetiredId>{{"pc", std::string(32, 'n'), 7}}));
  EXPECT_TRUE(std::filesystem::exists(f.test_runner().state_file()));
  EXPECT_TRUE(log.has("已认领设备 old（组 old）")) << log.text;
}

// The second record for "old" replaces the first and carries a group that is no valid id, so the
// claim falls back to the group "old". The stranger already uses that one, which moves the claimed
// device to "old-2".
TEST(ClaimDevice, AGroupTakenByOthersMovesToAFreeNumber) {
  Unconfirmed f;
  f.publish("old", "other-group");  // its record names a group it is not alone in... and a stranger
  f.publish("stranger", "old");     // uses the id-named group the claim would fall back to
  sync::DeviceInfo invalid = record("Bad Group");
  ASSERT_HAS_VALUE(sync::write_device_info(*f.store, kRecord, "old", invalid));
  EXPECT_EQ(f.run(handle_claim_device, Value{{"dev", "old"}}), identity("old", "old-2"));
  EXPECT_TRUE(f.runner().sync_state.retired_ids.empty());  // the unconfirmed id was never this device's
}

TEST(PurgeDevice, TheLaneGoesBeforeTheDeviceIsForgotten) {
  Confirmed f;
  // The learning state is stored per library. The test derives the same token as the runner, so
  // that both look at the same files.
  const std::string library = key_check_token(f.runner().settings, f.runner().secrets).value();
  sync::LearnContext context{.state_dir = f.runner().config.state_dir, .device_id = "pc", .library = library};
  sync::LearnState learn;
  learn.library = library;
  // "old" is the device to purge and "kept" the control: removing one peer must not affect the
  // other.
  learn.peer_seen["old"] = 3;
  learn.peer_seen["kept"] = 1;
  ASSERT_HAS_VALUE(sync::save_learn_state(context, learn));
  // The local mirror of the peer's lane, which the purge has to remove along with the remote
  // objects.
  const auto mirror = sync::learn_state_dir(context.state_dir, library) / "peers" / "old";
  std::filesystem::create_directories(mirror);
  f.store->poke(sync::learn_index_key("old", 3), utils::as_bytes("lane"));

  // A lane that cannot be deleted leaves the device known, so a later purge finds it again.
  f.store->fail_next(StorageOp::Remove, sync::lane_prefix("old"), sync::StorageError::transient("t"));
  EXPECT_FALSE(f.run(handle_purge_device, Value{{"device", "old"}}).has_value());
  EXPECT_TRUE(sync::load_own_learn_state(context).value().peer_seen.contains("old"));
  EXPECT_TRUE(std::filesystem::exists(mirror));

  // The retry finds the device still known, deletes the single lane object and then clears the
  // peer entry and the mirror.
  EXPECT_EQ(f.run(handle_purge_device, Value{{"device", "old"}}), (Value{{"ok", true}, {"removed", 1}}));
  const sync::LearnState after = sync::load_own_learn_state(context).value();
  EXPECT_FALSE(after.peer_seen.contains("old"));
  EXPECT_TRUE(after.peer_seen.contains("kept"));
  EXPECT_FALSE(std::filesystem::exists(mirror));
}

TEST(RenameDevice, TheLearningStateFollowsTheNewId) {
  Confirmed f;
  const std::string library = key_check_token(f.runner().settings, f.runner().secrets).value();
  sync::LearnContext context{.state_dir = f.runner().config.state_dir, .device_id = "pc", .library = library};
  sync::LearnState learn;
  learn.library = library;
  // The learning state names "pc" as its owner and has an index of its own, so there is a lane to
  // move to the new id.
  learn.device = "pc";
  learn.own_index = sync::Index{};
  ASSERT_HAS_VALUE(sync::save_learn_state(context, learn));
  f.store->poke(sync::learn_index_key("pc", 4), utils::as_bytes("lane"));
  ASSERT_HAS_VALUE(f.run(handle_rename_device, Value{{"id", "laptop"}}));
  const sync::LearnState after = sync::load_own_learn_state(context).value();
  // The lane is published again under the new id, and only then is the old one deleted.
  EXPECT_EQ(after.device, "laptop");
  ASSERT_TRUE(after.own_index.has_value());
  // Looks up the new lane under the generation recorded in the saved state, which ties the file on
  // disk to what was published.
  EXPECT_TRUE(f.store->peek(sync::learn_index_key("laptop", after.own_index->gen)));
  EXPECT_FALSE(f.store->peek(sync::learn_index_key("pc", 4)));
  // An empty list shows that the old lane's deletion finished and nothing is left for a later
  // round.
  EXPECT_TRUE(after.retire.empty());
  EXPECT_EQ(after.owner_nonce.size(), 32u);
}

}  // namespace
}  // namespace drel::sync_service
