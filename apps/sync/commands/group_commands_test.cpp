/*
 * Runs the group commands against a store held by the fixture and checks the reply, the sync
 * state, the user folder and the log. The fixture plays the other devices by writing their
 * records, manifests and blobs sealed with keys derived from the same test key, so the handlers
 * read them as real library content. Many tests also check what must not happen, such as a backup,
 * a state file or a halt after a refusal. Reply texts are compared literally, so changing a
 * message means changing the test.
 */
#include "sync/commands/group_commands.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/devices/device_info.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"
#include "drel-utils/sha256.h"
#include "drel-utils/testing/expected.h"
#include "sync/commands/identity_commands.h"
#include "sync/commands/round_commands.h"
#include "sync/commands/testing/command_fixture.h"

namespace drel::sync_service {
namespace {

using testing::CommandFixture;
using testing::error;
using testing::LogCapture;
using testing::test_key;
using utils::json::Value;

// Device records and files are sealed under separate subkeys of the one library key. The fixture
// has to use the matching subkey or the handlers could not open what it writes.
const sync::SecretKey kRecord = sync::derive_subkey(test_key(), sync::SubkeyPurpose::DeviceRecord);
const sync::SecretKey kFiles = sync::derive_subkey(test_key(), sync::SubkeyPurpose::Files);
namespace fs = std::filesystem;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Starts as an unconfirmed device "pc" with credentials and key in place and an empty group, which
// the handlers treat as the group "pc". Other devices are added per test with publish() for the
// roster record and files() for the group's content.
class GroupFixture : public CommandFixture {
 public:
  GroupFixture() {
    with_password();
    with_key();
    runner().sync_state = new_sync_state("pc", IdSource::Name);
    runner().sync_state.group = "";
  }
  void publish(const std::string& id, const std::string& group, std::string platform = "windows", std::string name = "",
               std::uint64_t name_at = 0) {
    // The defaults describe a desktop device whose group has no name. Passing "android" as the
    // platform makes it a device of the other kind.
    sync::DeviceInfo info{"n", platform, "0.136.0", {"files"}, 1, group, name, name_at, 2};
    ASSERT_HAS_VALUE(sync::write_device_info(*store, kRecord, id, info));
  }
  // A manifest of `device` holding the given group files of group `group`.
  void files(const std::string& device, const std::string& group,
             const std::vector<std::pair<std::string, std::string>>& contents) {
    sync::FileMap map;
    for (const auto& [path, content] : contents) {
      // The content hash leads to the object name, which is both the blob's key and an input to
      // its seal. The manifest entry carries the same hash, and that is how the adoption gets from
      // a path to its blob.
      const std::string hash = utils::sha256_hex(utils::as_bytes(content));
      const std::string name = sync::object_name(kFiles, hash);
      store->poke(sync::blob_key(name), sync::seal_blob(kFiles, name, utils::as_bytes(content), false));
      map["groups/" + group + "/" + path] =
          sync::Entry{.hash = sync::ContentHash::from_text(hash), .lamport = 3, .device = device};
    }
    sync::Manifest m{.device = device, .gen = 1, .lamport = 3, .files = map, .nonce = std::string(32, 'a')};
    // Stored as generation 1 without a previous nonce, so calling files() twice for one device
    // writes to the same manifest key.
    store->poke(sync::manifest_key(device, 1), sync::seal_manifest(m, kFiles));
  }
  bool backed_up() { return fs::exists(user() / "data/.backup/sync"); }
};

// Walks through the refusals in the order the handler checks them: group id, mode, then the
// roster. The mode cases use an unknown group, which shows that the mode is refused before the
// roster is consulted.
TEST(JoinGroup, BadArgumentsAndUnknownGroupsAreRefused) {
  GroupFixture f;
  f.publish("phone", "mob", "android");
  f.publish("pc", "solo");
  struct Case {
    Value args;
    std::string text;
  };
  // The first two cases have no usable group text, so the reply shows a gap where the id would be.
  // "Home" fails on its capital letter and the 25 letters on their length. In the last two, "home"
  // has no member at all while "mob" has one, but of the mobile kind.
  const std::vector<Case> cases = {
      {nullptr, "组号  不可用"},
      {Value{{"group", 5}, {"mode", "mine"}}, "组号  不可用"},
      {Value{{"group", "Home"}, {"mode", "mine"}}, "组号 Home 不可用"},
      {Value{{"group", std::string(25, 'a')}, {"mode", "mine"}}, "组号 " + std::string(25, 'a') + " 不可用"},
      {Value{{"group", "home"}}, "参数 mode 须为 theirs 或 mine"},
      {Value{{"group", "home"}, {"mode", "Theirs"}}, "参数 mode 须为 theirs 或 mine"},
      {Value{{"group", "home"}, {"mode", "mine"}},
       "设备组 home 不存在，或其成员与本机不是同一类设备（桌面与手机不能同组）"},
      {Value{{"group", "mob"}, {"mode", "mine"}},
       "设备组 mob 不存在，或其成员与本机不是同一类设备（桌面与手机不能同组）"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.run(handle_join_group, c.args), error(c.text)) << c.args.dump();
  // Its own record is no member for a confirmed device.
  f.runner().sync_state.identity_confirmed = true;
  EXPECT_FALSE(f.run(handle_join_group, Value{{"group", "solo"}, {"mode", "mine"}}).has_value());
  // None of the refusals may reach the backup or save the state.
  EXPECT_FALSE(f.backed_up());
  EXPECT_FALSE(std::filesystem::exists(f.test_runner().state_file()));
}

// The group holds config.toml alone. The local copy of it is overwritten (written 1), and
// compat.toml, which the group lacks, is removed (deleted 1).
TEST(JoinGroup, TheirsReplacesTheLocalSettingsAfterABackup) {
  GroupFixture f;
  f.publish("laptop", "home", "windows", "家", 40);
  f.files("laptop", "home", {{"config.toml", "theirs"}});
  f.put("config.toml", "mine");
  f.put("compat.toml", "only here");
  // A halt left over from an earlier unfinished join, together with its text, must be gone after
  // this join succeeds.
  f.runner().sync_state.retry.halted = Halt::group_join_unfinished();
  f.runner().sync_state.retry.last_error = std::string(kGroupJoinHaltText);
  LogCapture log;
  EXPECT_EQ(f.run(handle_join_group, Value{{"group", "home"}, {"mode", "theirs"}}),
            (Value{{"ok", true}, {"group", "home"}, {"written", 1}, {"deleted", 1}}));
  EXPECT_EQ(f.read("config.toml"), "theirs");
  EXPECT_FALSE(fs::exists(f.user() / "compat.toml"));
  EXPECT_TRUE(f.backed_up());
  const SyncState& state = f.runner().sync_state;
  EXPECT_EQ(state.group, "home");
  EXPECT_EQ(state.group_name, "家");
  EXPECT_TRUE(state.identity_confirmed);
  EXPECT_FALSE(state.retry.halted);
  EXPECT_FALSE(state.retry.last_error);
  // The adopted file is tracked under the joined group's prefix, not under a local path.
  EXPECT_TRUE(state.files.contains("groups/home/config.toml"));
  EXPECT_TRUE(log.has("已加入设备组 home：写入 1，删除 1")) << log.text;
}

// The counts are 0 and the local text stays, yet the group's entry is still recorded in the state.
// The handler therefore runs the adoption in this mode too, without touching the folder.
TEST(JoinGroup, MineKeepsTheFolderAndMakesNoBackup) {
  GroupFixture f;
  f.publish("laptop", "home");
  f.files("laptop", "home", {{"config.toml", "theirs"}});
  f.put("config.toml", "mine");
  EXPECT_EQ(f.run(handle_join_group, Value{{"group", "home"}, {"mode", "mine"}}),
            (Value{{"ok", true}, {"group", "home"}, {"written", 0}, {"deleted", 0}}));
  EXPECT_EQ(f.read("config.toml"), "mine");
  EXPECT_FALSE(f.backed_up());
  EXPECT_TRUE(f.runner().sync_state.files.contains("groups/home/config.toml"));
}

TEST(JoinGroup, AFailureAfterLocalChangesHaltsUntilAJoinSucceeds) {
  GroupFixture f;
  f.publish("laptop", "home");
  f.files("laptop", "home", {{"config.toml", "theirs"}, {"drel_setting.toml", "theirs"}});
  f.put("config.toml", "mine");
  // A folder where a settings file is to be written fails that write after the one before.
  fs::create_directories(f.user() / "drel_setting.toml" / "blocker");
  // A confirmed identity is needed by the leave command further down.
  f.runner().sync_state.identity_confirmed = true;
  auto reply = f.run(handle_join_group, Value{{"group", "home"}, {"mode", "theirs"}});
  // Shows that the first file was already replaced when the second write failed. Without that
  // partial change there would be no reason for a halt and the test would prove nothing.
  ASSERT_EQ(f.read("config.toml"), "theirs");
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("加入设备组未完成，请重试（本地文件处理失败：")) << reply.error();
  const SyncState& state = f.runner().sync_state;
  // The halt is recorded although the group stays as it was, because the state copy of the failed
  // join is dropped.
  EXPECT_EQ(state.retry.halted, Halt::group_join_unfinished());
  EXPECT_NE(state.group, "home");
  // While halted, a manual sync is refused with the same text but without the details of the
  // failure.
  EXPECT_EQ(f.run(handle_sync_now), error("加入设备组未完成，请重试"));
  // Other identity changes keep the halt.
  ASSERT_HAS_VALUE(f.run(handle_leave_group));
  EXPECT_EQ(state.retry.halted, Halt::group_join_unfinished());

  // Clearing the obstacle lets the same command finish, and that success is what lifts the halt.
  fs::remove_all(f.user() / "drel_setting.toml");
  ASSERT_HAS_VALUE(f.run(handle_join_group, Value{{"group", "home"}, {"mode", "theirs"}}));
  EXPECT_FALSE(state.retry.halted);
  EXPECT_FALSE(state.retry.last_error);
}

// The manifest still lists config.toml but its blob is gone, so the adoption fails while fetching.
// The local settings equal the snapshot taken before, and so no halt is recorded.
TEST(JoinGroup, AFailureBeforeAnyLocalChangeRecordsNoHalt) {
  GroupFixture f;
  f.publish("laptop", "home");
  f.files("laptop", "home", {{"config.toml", "theirs"}});
  f.put("config.toml", "mine");
  for (const std::string& key : f.store->keys()) {
    if (key.find("/blobs/") != std::string::npos || key.starts_with("blobs/")) f.store->remove(key);
  }
  auto reply = f.run(handle_join_group, Value{{"group", "home"}, {"mode", "theirs"}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().find("远端缺少 blob") != std::string::npos) << reply.error();
  EXPECT_FALSE(f.runner().sync_state.retry.halted);
  EXPECT_EQ(f.read("config.toml"), "mine");
}

// A group file the core is editing stops the adoption before anything is written, and the
// reply carries the mark by which the core knows that a retry soon is likely to pass.
TEST(GroupFilesAdoption, AFileTheCoreIsEditingFailsTheJoinAndTheClaimMarkedForARetry) {
  struct Case {
    CommandHandler handler;
    Value args;
  };
  // Joining and claiming both bring in group files through the same adoption step, so they must
  // give the same reply.
  const Case cases[] = {{handle_join_group, Value{{"group", "home"}, {"mode", "theirs"}}},
                        {handle_claim_device, Value{{"dev", "laptop"}}}};
  for (const Case& c : cases) {
    GroupFixture f;
    f.publish("laptop", "home");
    f.files("laptop", "home", {{"data/main/dicts.toml", "theirs"}});
    f.put("data/main/dicts.toml", "mine");
    // The core names the file relative to the data folder, while the group path begins with
    // "data/". The adoption has to match the two forms.
    f.link().answer("data.editSessions", Value::parse(R"([{"file":"main/dicts.toml"}])"));
    EXPECT_EQ(f.run(c.handler, c.args), error("本地文件处理失败：[稍后重试]main/dicts.toml 正在被编辑，本轮暂不同步"))
        << c.args.dump();
    EXPECT_EQ(f.read("data/main/dicts.toml"), "mine");
    EXPECT_FALSE(f.runner().sync_state.retry.halted);
  }
}

// Also checks that refused names leave both the group and the disk untouched.
TEST(SetGroupName, NamesAreTrimmedAndCountedInCharacters) {
  GroupFixture f;
  SyncState& state = f.runner().sync_state;
  EXPECT_EQ(f.run(handle_set_group_name), error("缺少参数 name"));
  EXPECT_EQ(f.run(handle_set_group_name, Value{{"name", 3}}), error("缺少参数 name"));
  // 65 characters are one too many, whatever their size in bytes.
  EXPECT_EQ(f.run(handle_set_group_name, Value{{"name", repeat("家", 65)}}), error("组名不能超过 64 个字符"));
  EXPECT_EQ(state.group, "");
  EXPECT_FALSE(std::filesystem::exists(f.test_runner().state_file()));

  // The ideographic space, the plain space and the newline are trimmed, leaving 64 characters.
  // They take 192 bytes, so a limit counted in bytes would refuse this name.
  EXPECT_EQ(f.run(handle_set_group_name, Value{{"name", "\u3000 " + repeat("家", 64) + "\n"}}), (Value{{"ok", true}}));
  EXPECT_EQ(state.group_name, repeat("家", 64));
  // The first accepted name turns the empty group into the explicit "pc".
  EXPECT_EQ(state.group, "pc");
  EXPECT_TRUE(std::filesystem::exists(f.test_runner().state_file()));
}

TEST(SetGroupName, EveryChangeGetsANewerStamp) {
  GroupFixture f;
  SyncState& state = f.runner().sync_state;
  ASSERT_HAS_VALUE(f.run(handle_set_group_name, Value{{"name", "a"}}));
  const std::uint64_t first = state.group_name_at;
  ASSERT_HAS_VALUE(f.run(handle_set_group_name, Value{{"name", ""}}));
  // The second change may fall in the same second, where the stamp grows by exactly 1, or in a
  // later one, where the clock may give more. An empty name is a change like any other here and
  // gets a newer stamp.
  EXPECT_GE(state.group_name_at, first + 1);
  EXPECT_EQ(state.group_name, "");
  state.group_name_at = 1'000'000'000'000;  // a stamp ahead of the clock still grows
  ASSERT_HAS_VALUE(f.run(handle_set_group_name, Value{{"name", "b"}}));
  // The larger of the old stamp plus 1 and the clock is taken. The old stamp is far ahead of the
  // clock, so the result is 1'000'000'000'001.
  EXPECT_EQ(state.group_name_at, 1'000'000'000'001u);
}

// The identity is checked before the name, and neither refusal may assign a group.
TEST(LeaveGroup, NeedsAConfirmedIdentityAndAShortName) {
  GroupFixture f;
  EXPECT_EQ(f.run(handle_leave_group), error("请先确认本机身份"));
  f.runner().sync_state.identity_confirmed = true;
  EXPECT_EQ(f.run(handle_leave_group, Value{{"name", repeat("x", 65)}}), error("组名不能超过 64 个字符"));
  EXPECT_EQ(f.runner().sync_state.group, "");
}

TEST(LeaveGroup, StartsASingleDeviceGroupOtherThanTheCurrentOne) {
  GroupFixture f;
  SyncState& state = f.runner().sync_state;
  state.identity_confirmed = true;
  state.group = "pc";
  state.files["groups/pc/config.toml"] = sync::Entry{.hash = sync::ContentHash::from_text(std::string(64, 'a'))};
  state.files["a.txt"] = sync::Entry{.hash = sync::ContentHash::from_text(std::string(64, 'b'))};
  LogCapture log;
  // "pc" would be the first choice, but it is the group being left, so the number moves on to
  // "pc-2". The name is trimmed as when it is set directly.
  EXPECT_EQ(f.run(handle_leave_group, Value{{"name", " 书房 "}}), (Value{{"ok", true}, {"group", "pc-2"}}));
  EXPECT_EQ(state.group, "pc-2");
  EXPECT_EQ(state.group_name, "书房");
  EXPECT_GT(state.group_name_at, 0u);
  // The entry under groups/pc/ goes with the old group, while a.txt belongs to no group and stays.
  EXPECT_EQ(state.files.size(), 1u);
  EXPECT_TRUE(log.has("已退出设备组 pc，新建单机组 pc-2")) << log.text;

  // Leaving a shared group: numbers other devices use as groups are skipped too.
  f.publish("laptop", "pc-2");
  f.publish("tablet", "pc-3");
  // The current group "pc-2" is avoided and no other device uses "pc", so the device returns to
  // the plain number. No name was given, hence stamp 0 below.
  EXPECT_EQ(f.run(handle_leave_group), (Value{{"ok", true}, {"group", "pc"}}));
  EXPECT_EQ(state.group_name_at, 0u);
  state.group = "pc";
  // Now "pc" is the group being left, "pc-2" and "pc-3" are used by the laptop and the tablet, and
  // "pc-4" is the first one free.
  EXPECT_EQ(f.run(handle_leave_group), (Value{{"ok", true}, {"group", "pc-4"}}));
}

}  // namespace
}  // namespace drel::sync_service
