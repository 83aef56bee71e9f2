#include "sync/commands/identity_commands.h"

#include <gtest/gtest.h>

#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/devices/device_info.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"
#include "sync/commands/identity_helpers.h"
#include "sync/commands/testing/command_fixture.h"

namespace drel::sync_service {
namespace {

using test::StorageOp;
using testing::CommandFixture;
using testing::LogCapture;
using testing::test_key;
using utils::json::Value;

std::unexpected<std::string> error(std::string text) { return std::unexpected(std::move(text)); }

const sync::SecretKey kRecord = sync::derive_subkey(test_key(), sync::SubkeyPurpose::DeviceRecord);
const sync::SecretKey kFiles = sync::derive_subkey(test_key(), sync::SubkeyPurpose::Files);

sync::DeviceInfo record(std::string group) {
  return sync::DeviceInfo{"n", "windows", "0.136.0", {"files"}, 1, std::move(group), "", 0, 2};
}

Value identity(std::string device, std::string group) {
  return Value{{"ok", true}, {"device", std::move(device)}, {"group", std::move(group)}};
}

class Unconfirmed : public CommandFixture {
 public:
  Unconfirmed() {
    with_password();
    with_key();
    runner().sync_state = new_sync_state("pc", IdSource::Name);
  }
  void publish(const std::string& id, const std::string& group) {
    ASSERT_TRUE(sync::write_device_info(*store, kRecord, id, record(group)).has_value());
  }
  void manifest(const std::string& id, std::uint64_t gen, char nonce, char prev) {
    sync::Manifest m{.device = id, .gen = gen, .nonce = std::string(32, nonce), .prev = prev ? std::string(32, prev) : ""};
    store->poke(sync::manifest_key(id, gen), sync::seal_manifest(m, kFiles));
  }
};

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

TEST(ConfirmIdentity, NeedsTheKeyThenTheStore) {
  CommandFixture f;
  EXPECT_EQ(f.run(handle_confirm_identity), error("本机尚未加入加密同步"));
  f.with_key();
  EXPECT_EQ(f.run(handle_confirm_identity), error("尚未保存存储凭据（密码或访问密钥）"));
  EXPECT_FALSE(f.runner().sync_state.identity_confirmed);
}

TEST(ConfirmIdentity, AFreeIdStartsASingleDeviceGroup) {
  Unconfirmed f;
  f.runner().sync_state.group_name = "旧名";
  f.runner().sync_state.group_name_at = 5;
  f.runner().sync_state.files["groups/x/config.toml"] = sync::Entry{.hash = std::string(64, 'a')};
  f.runner().sync_state.files["a.txt"] = sync::Entry{.hash = std::string(64, 'b')};
  f.runner().sync_state.retry.halted = "x";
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

TEST(ConfirmIdentity, AnIdHeldByAnotherDeviceMovesToTheNextFreeNumber) {
  Unconfirmed f;
  f.publish("pc", "pc");
  f.store->poke(sync::learn_index_key("pc-2", 1), utils::as_bytes("lane only"));
  f.runner().sync_state.retired_ids.push_back({"pc", "n", 1});
  LogCapture log;
  EXPECT_EQ(f.run(handle_confirm_identity), identity("pc-3", "pc-3"));
  EXPECT_EQ(f.runner().sync_state.device, "pc-3");
  EXPECT_TRUE(f.runner().sync_state.retired_ids.empty());  // the other device's data is never deleted
  EXPECT_TRUE(log.has("设备号 pc 已被占用，本机改用 pc-3")) << log.text;
  EXPECT_TRUE(f.store->peek(sync::device_info_key("pc")));
}

TEST(ConfirmIdentity, AGroupNamedAfterThisIdTakesTheNextNumber) {
  Unconfirmed f;
  f.publish("other", "pc");
  EXPECT_EQ(f.run(handle_confirm_identity), identity("pc", "pc-2"));
}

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
  g.manifest("pc", 5, 'e', 'x');
  EXPECT_EQ(g.run(handle_confirm_identity), identity("pc-2", "pc-2"));
}

TEST(ConfirmIdentity, StoreFailuresLeaveTheIdentityUnconfirmed) {
  Unconfirmed f;
  f.store->fail_next(StorageOp::List, sync::devices_prefix(), sync::StorageError::transient("t"));
  EXPECT_EQ(f.run(handle_confirm_identity), error("网络不可达或服务暂时不可用，稍后自动重试（t）"));
  EXPECT_FALSE(f.runner().sync_state.identity_confirmed);
}

TEST(IdentityHelpers, GroupNumbersSkipTheOwnRecordAndTheAvoidedId) {
  sync::Roster roster{{"a", record("pc")}, {"b", record("pc-2")}, {"pc", record("pc-3")},
                      {"c", std::unexpected(sync::SyncError::local("x"))}};
  EXPECT_EQ(allocate_group_number(roster, "pc", "pc", std::nullopt), "pc-3");
  EXPECT_EQ(allocate_group_number(roster, "pc", "x", std::nullopt), "pc-4");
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
  for (std::string bad : {"taken", "Bad", ""}) {
    EXPECT_EQ(switch_device_id(store, state, bad), std::unexpected(sync::SyncError::local("设备号 " + bad + " 不可用")));
    EXPECT_EQ(state, before);
  }
  ASSERT_TRUE(switch_device_id(store, state, "laptop").has_value());
  EXPECT_EQ(state.device, "laptop");
  EXPECT_EQ(state.gen, 0u);
  EXPECT_EQ(state.last_nonce, "");
  EXPECT_EQ(state.published_digest, "");
  EXPECT_EQ(state.lamport, 9u);
  EXPECT_EQ(state.retired_ids, (std::vector<RetiredId>{{"pc", "n", 3}}));
}

}  // namespace
}  // namespace drel::sync_service
