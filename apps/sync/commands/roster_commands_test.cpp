/*
 * Runs both device commands against the fixture's store, which can be seeded with objects and told
 * to fail a given operation. Roster records are written under the library's record key, while
 * lanes and manifests are poked in as raw bytes, since these tests need their keys and not their
 * contents. The checks cover the returned JSON or error text, what is left in the store, and the
 * runner's state and log.
 */
#include "sync/commands/roster_commands.h"

#include <gtest/gtest.h>

#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/devices/device_info.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-utils/testing/expected.h"
#include "sync/commands/testing/command_fixture.h"

namespace drel::sync_service {
namespace {

using test::StorageOp;
using testing::CommandFixture;
using testing::error;
using testing::LogCapture;
using testing::test_key;
using utils::json::Value;

// Records sealed with this subkey of the fixture's key can be opened by the roster read.
const sync::SecretKey kRecord = sync::derive_subkey(test_key(), sync::SubkeyPurpose::DeviceRecord);

// The last-seen time is fixed at 1000, so a larger value in a result must come from the runner's
// state. Level 2 counts as current and level 1 as outdated in the expectations.
sync::DeviceInfo record(std::string name, std::string group, std::uint32_t level = 2, std::string group_name = {},
                        std::uint64_t group_name_at = 0) {
  return sync::DeviceInfo{std::move(name),       "windows",     "0.136.0", {"files"}, 1000, std::move(group),
                          std::move(group_name), group_name_at, level};
}

class Roster : public CommandFixture {
 public:
  // The identity stays unconfirmed here; a test that needs this device to be self sets it. The
  // group "home" decides whose name the state can take over.
  Roster() {
    with_password();
    with_key();
    runner().sync_state.device = "me";
    runner().sync_state.group = "home";
  }
  // A different key makes a record that the library cannot read. A failed assertion in this helper
  // ends the helper, not the calling test.
  void publish(const std::string& id, const sync::DeviceInfo& info, const sync::SecretKey& key = kRecord) {
    ASSERT_HAS_VALUE(sync::write_device_info(*store, key, id, info));
  }
};

// Each step supplies what the previous answer missed, which fixes the order of the checks: sync
// key, then storage credential, then the store's own reply to the roster listing.
TEST(ListDevices, NeedsTheKeyAndTheStore) {
  CommandFixture f;
  EXPECT_EQ(f.run(handle_list_devices), error("本机尚未加入加密同步"));
  f.with_key();
  EXPECT_EQ(f.run(handle_list_devices), error("尚未保存存储凭据（密码或访问密钥）"));
  f.with_password();
  f.store->fail_next(StorageOp::List, sync::devices_prefix(), sync::StorageError::auth("401"));
  EXPECT_EQ(f.run(handle_list_devices), error("认证失败：用户名、密码或访问密钥不正确，或没有读写权限"));
}

// Covers three kinds of record at once: this device, another one in its group, and one sealed with
// a foreign key. Both members of "home" show the name stamped 20 rather than the one stamped 10,
// and this device shows 5000, the later of its record's 1000 and its last success.
TEST(ListDevices, OneEntryPerDeviceInIdOrder) {
  Roster f;
  f.runner().sync_state.identity_confirmed = true;
  f.runner().sync_state.last_ok = 5000;
  f.publish("me", record("本机", "home", 2, "家", 10));
  f.publish("old-pc", record("旧电脑", "home", 1, "老家", 20));
  f.publish("alien", record("x", "home"),
            sync::derive_subkey(*sync::SecretKey::from(utils::Bytes(32, 1)), sync::SubkeyPurpose::DeviceRecord));
  auto result = f.run(handle_list_devices);
  ASSERT_HAS_VALUE(result);
  Value want = Value::array();
  // The unreadable entry has no level or outdated field, so comparing whole values also checks
  // their absence.
  want.push_back({{"id", "alien"},
                  {"name", ""},
                  {"platform", ""},
                  {"app_version", ""},
                  {"caps", Value::array()},
                  {"last_seen", 0},
                  {"is_self", false},
                  {"removable", true},
                  {"readable", false},
                  {"group", ""},
                  {"group_name", ""}});
  want.push_back({{"id", "me"},
                  {"name", "本机"},
                  {"platform", "windows"},
                  {"app_version", "0.136.0"},
                  {"caps", {"files"}},
                  {"level", 2},
                  {"outdated", false},
                  {"last_seen", 5000},
                  {"is_self", true},
                  {"removable", false},
                  {"readable", true},
                  {"group", "home"},
                  {"group_name", "老家"}});
  want.push_back({{"id", "old-pc"},
                  {"name", "旧电脑"},
                  {"platform", "windows"},
                  {"app_version", "0.136.0"},
                  {"caps", {"files"}},
                  {"level", 1},
                  {"outdated", true},
                  {"last_seen", 1000},
                  {"is_self", false},
                  {"removable", true},
                  {"readable", true},
                  {"group", "home"},
                  {"group_name", "老家"}});
  EXPECT_EQ(*result, (Value{{"devices", want}}));
  // The group's newer name was taken into the state and saved.
  EXPECT_EQ(f.runner().sync_state.group_name, "老家");
  // The state began without this stamp; the change to 20 is what triggers the save checked next.
  EXPECT_EQ(f.runner().sync_state.group_name_at, 20u);
  EXPECT_TRUE(std::filesystem::exists(f.test_runner().state_file()));
}

// The id matches but the identity is not confirmed, so the last success of 5000 is not merged in
// and the record's 1000 stays. Its group carries no name, so nothing is adopted and no state file
// appears.
TEST(ListDevices, AnUnconfirmedDeviceIsNeitherSelfNorRemovable) {
  Roster f;
  f.runner().sync_state.last_ok = 5000;
  f.publish("me", record("本机", "me"));
  auto result = f.run(handle_list_devices);
  ASSERT_HAS_VALUE(result);
  const Value& me = (*result)["devices"][0];
  EXPECT_EQ(me["is_self"], false);
  EXPECT_EQ(me["removable"], false);
  EXPECT_EQ(me["last_seen"], 1000);
  EXPECT_FALSE(std::filesystem::exists(f.test_runner().state_file()));
}

// Of the three lanes, "pc-a" has a record and "me" is this device although it published none,
// which leaves "gone".
TEST(ListDevices, LaneOwnersWithoutARecordAreRemovedWithData) {
  Roster f;
  f.publish("pc-a", record("a", "pc-a"));
  for (std::string lane : {"pc-a", "gone", "me"}) f.store->poke(sync::learn_index_key(lane, 1), utils::as_bytes("i"));
  ASSERT_HAS_VALUE(f.run(handle_list_devices));
  EXPECT_EQ(f.runner().removed_with_data, (std::vector<std::string>{"gone"}));

  // A failed lane scan only logs and keeps the list.
  LogCapture log;
  // The failure is tied to the learning prefix, so the roster listing beside it still succeeds.
  f.store->fail_next(StorageOp::List, sync::learn_prefix(), sync::StorageError::transient("t"));
  ASSERT_HAS_VALUE(f.run(handle_list_devices));
  EXPECT_EQ(f.runner().removed_with_data, (std::vector<std::string>{"gone"}));
  EXPECT_TRUE(log.has(" UTC [sync] 查询已移除设备失败: 网络不可达或服务暂时不可用，稍后自动重试（t）\n")) << log.text;
}

// Rows lacking several things show which complaint comes first. The text "true" is no confirmation
// and the number 7 is no device id. The last two ids pass the self check, as they differ from
// "me", and are refused as malformed before anything is removed.
TEST(RemoveDevice, ArgumentsAreCheckedConfirmationFirst) {
  struct Case {
    Value args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {Value(nullptr), "移除设备须明确确认（confirm=true）"},
           {Value{{"dev", "pc"}}, "移除设备须明确确认（confirm=true）"},
           {Value{{"dev", "pc"}, {"confirm", "true"}}, "移除设备须明确确认（confirm=true）"},
           {Value{{"confirm", true}}, "缺少参数 dev"},
           {Value{{"confirm", true}, {"dev", ""}}, "缺少参数 dev"},
           {Value{{"confirm", true}, {"dev", 7}}, "缺少参数 dev"},
           {Value{{"confirm", true}, {"dev", "me"}}, "不能移除本机"},
           {Value{{"confirm", true}, {"dev", "../me"}}, "本地文件处理失败：非法设备号: ../me"},
           {Value{{"confirm", true}, {"dev", "PC"}}, "本地文件处理失败：非法设备号: PC"},
       }) {
    Roster f;
    f.store->poke(sync::device_info_key("me"), utils::as_bytes("i"));
    // Seeding is cleared from the log, so the removal count below belongs to the command alone.
    f.store->clear_log();
    EXPECT_EQ(f.run(handle_remove_device, c.args), error(c.error)) << c.args.dump();
    EXPECT_EQ(f.store->count(StorageOp::Remove), 0u);
    EXPECT_TRUE(f.store->peek(sync::device_info_key("me")));
  }
}

// The count of 2 is the record and the manifest of "pc-a"; its learning index lies outside the
// device folder. With the record gone and the index left, the refresh lists "pc-a" as removed with
// data.
TEST(RemoveDevice, DeletesTheDeviceFolderAndRefreshesTheRemovedList) {
  Roster f;
  f.publish("pc-a", record("a", "pc-a"));
  f.store->poke(sync::manifest_key("pc-a", 3), utils::as_bytes("m"));
  f.store->poke(sync::learn_index_key("pc-a", 1), utils::as_bytes("i"));
  f.publish("pc-b", record("b", "pc-b"));
  LogCapture log;
  EXPECT_EQ(f.run(handle_remove_device, {{"confirm", true}, {"dev", "pc-a"}}), (Value{{"ok", true}, {"removed", 2}}));
  EXPECT_FALSE(f.store->peek(sync::device_info_key("pc-a")));
  EXPECT_TRUE(f.store->peek(sync::device_info_key("pc-b")));
  EXPECT_TRUE(f.store->peek(sync::learn_index_key("pc-a", 1)));  // learning data stays until purged
  EXPECT_EQ(f.runner().removed_with_data, (std::vector<std::string>{"pc-a"}));
  EXPECT_TRUE(log.has(" UTC [sync] 已移除设备 pc-a（2 个对象）\n")) << log.text;

  // An unknown device has nothing to delete.
  EXPECT_EQ(f.run(handle_remove_device, {{"confirm", true}, {"dev", "nobody"}}), (Value{{"ok", true}, {"removed", 0}}));
}

// The record's removal fails while the manifest is already gone: a partial deletion answers with
// the store's error, and the device's record stays in place.
TEST(RemoveDevice, AFailedDeletionReportsNoCount) {
  Roster f;
  f.store->poke(sync::manifest_key("pc-a", 1), utils::as_bytes("m"));
  f.store->poke(sync::device_info_key("pc-a"), utils::as_bytes("i"));
  f.store->fail_next(StorageOp::Remove, sync::device_info_key("pc-a"), sync::StorageError::transient("t"));
  EXPECT_EQ(f.run(handle_remove_device, {{"confirm", true}, {"dev", "pc-a"}}),
            error("网络不可达或服务暂时不可用，稍后自动重试（t）"));
  EXPECT_TRUE(f.store->peek(sync::device_info_key("pc-a")));
  EXPECT_FALSE(f.store->peek(sync::manifest_key("pc-a", 1)));
}

}  // namespace
}  // namespace drel::sync_service
