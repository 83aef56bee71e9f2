// Identity, group, conflict, usage and clearing commands of the sync service over its
// frames, with two installations on one loopback Apache WebDAV library: what they refuse
// and the texts they refuse with, and what they change in the store and on disk.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "command_device.h"
#include "drel-sync/crypto/key_text.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/devices/device_info.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-utils/testing/expected.h"

namespace drel::test {
namespace {

// A library made by A (confirmed "pc-a") and joined by B (confirmed "pc-b").
class TwoDevices : public ::testing::Test {
 protected:
  // A goes first because B can only import a key that already exists: the password is stored,
  // test_connection with create_base makes the base folder, and only then does create_key return
  // the key text that B imports. A fatal failure or a skip in here keeps the test body from
  // running, so the bodies may use both devices without checking the pointers.
  void SetUp() override {
    if (!apache()) GTEST_SKIP() << apache().error();
    url_ = fresh_library_url();
    a_ = std::make_unique<Device>(webdav_backend(url_), "pc-a");
    ASSERT_TRUE(a_->started());
    a_->ok("set_secret", {{"password", kCreds.password}});
    a_->ok("test_connection", {{"create_base", true}});
    // The key is kept as text, since plant_record parses it again and later tests compare it with
    // what export_key returns.
    key_ = a_->ok("create_key")["key"];
    b_ = std::make_unique<Device>(webdav_backend(url_), "pc-b");
    ASSERT_TRUE(b_->started());
    b_->ok("set_secret", {{"password", kCreds.password}});
    b_->ok("import_key", {{"key", key_}});
    b_->ok("confirm_identity");
  }
  Device& a() { return *a_; }
  Device& b() { return *b_; }

  // A device record planted as another installation would write it.
  void plant_record(const std::string& id, const std::string& platform, const std::string& group) {
    // The record is sealed under the subkey for device records derived from the library's own key,
    // so both installations can read it as a genuine roster entry. It is written straight to the
    // store, without passing through either service.
    auto key = sync::sync_key_from_text(key_);
    ASSERT_HAS_VALUE(key);
    auto store = direct_store(url_);
    // The fields are set by position: the id comes first, the platform second and the group sixth.
    // A change to the order in DeviceInfo must be repeated here.
    sync::DeviceInfo info{id, platform, "0.136.0", {"files"}, 1, group, "", 0, 2};
    ASSERT_TRUE(sync::write_device_info(*store, sync::derive_subkey(*key, sync::SubkeyPurpose::DeviceRecord), id, info)
                    .has_value());
  }

  std::string url_;
  std::string key_;
  // Both devices are built in SetUp rather than with the fixture, because their backend needs the
  // library URL chosen there.
  std::unique_ptr<Device> a_;
  std::unique_ptr<Device> b_;
};

// Looks the device up in the roster as d sees it, so passing the other installation checks what
// really reached the library. An id that is not listed gives a JSON null, which equals no group
// name and so fails a comparison.
Json group_of(Device& d, const std::string& id) {
  // The reply is held in a variable because the loop walks a reference into it; looping directly
  // over a member of the returned temporary could leave that reference dangling.
  const Json listed = d.ok("list_devices");
  for (const Json& device : listed["devices"]) {
    if (device["id"] == id) return device["group"];
  }
  return nullptr;
}

// Each case runs on B, and the expected text need only occur somewhere in the reply. For the id
// Bad, the text here lacks the prefix about local files that BadInputChangesNoFile spells out in
// full.
TEST_F(TwoDevices, IdentityRefusalsCarryTheirTexts) {
  // An android device in a group of its own gives the claim_device and join_group cases a target
  // that exists but is of another kind than the desktop B.
  plant_record("phone", "android", "phone");
  // The parentheses select the constructor that repeats a character 25 times; braces would make a
  // string of two characters.
  const std::string long_id(25, 'a');
  struct Case {
    std::string op;
    Json args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"rename_device", Json::object(), "缺少参数 id"},
           {"rename_device", {{"id", "pc-b"}}, "新设备号与当前相同"},
           {"rename_device", {{"id", "pc-a"}}, "设备号 pc-a 不可用"},
           {"rename_device", {{"id", "Bad"}}, "非法设备号: Bad"},
           {"rename_device", {{"id", long_id}}, "非法设备号: " + long_id},
           {"claim_device", {{"dev", "pc-b"}}, "不能认领本机"},
           {"claim_device", {{"dev", "phone"}}, "phone 与本机不是同一类设备（桌面与手机），不能恢复为它"},
           {"purge_device", {{"device", "pc-b"}}, "不能清除本机的学习数据"},
           {"purge_device", {{"device", "pc-a"}}, "设备 pc-a 仍在名册里，须先移除"},
           {"join_group", {{"group", "Bad"}, {"mode", "mine"}}, "组号 Bad 不可用"},
           {"join_group", {{"group", long_id}, {"mode", "mine"}}, "组号 " + long_id + " 不可用"},
           {"join_group", {{"group", "pc-a"}, {"mode", "both"}}, "参数 mode 须为 theirs 或 mine"},
           {"join_group",
            {{"group", "phone"}, {"mode", "mine"}},
            "设备组 phone 不存在，或其成员与本机不是同一类设备（桌面与手机不能同组）"},
           {"set_group_name", {{"name", std::string(65, 'x')}}, "组名不能超过 64 个字符"},
           {"leave_group", {{"name", std::string(65, 'x')}}, "组名不能超过 64 个字符"},
       }) {
    Json reply = b().run(c.op, c.args);
    // A refusal arrives as a plain string and a success as an object. The type is tested first
    // because get would throw on an object and end the test without naming the case.
    EXPECT_TRUE(reply.is_string() && reply.get<std::string>().find(c.error) != std::string::npos)
        << c.op << " " << c.args.dump() << ": " << reply.dump();
  }
  // No refused command, join_group included, may have got as far as making a backup folder.
  EXPECT_FALSE(fs::exists(b().core().user_dir() / "data/.backup"));
  // Asked through A, so this shows that B's refused renames and joins left the shared roster
  // alone, with the planted phone still in it.
  EXPECT_EQ(group_of(a(), "pc-b"), "pc-b");
  EXPECT_EQ(a().device_ids(), (std::vector<std::string>{"pc-a", "pc-b", "phone"}));
}

// Bad ids, group ids and names, and conflict paths that leave the user folder: each gets
// its text, and neither the user folder nor the state folder changes in any byte.
TEST_F(TwoDevices, BadInputChangesNoFile) {
  const fs::path user = b().core().user_dir();
  std::ofstream(user / "config.toml") << "b = 1\n";
  std::ofstream(user / "notes.txt") << "current";
  std::ofstream(user / "notes.conflict-pc-a-2024-03-05.txt") << "copy";
  // This file and the one under data below really exist, so the refusals of the paths leading to
  // them cannot be put down to a missing file.
  const fs::path outside = b().core().root() / "outside.conflict-pc-a-2024-03-05.txt";
  std::ofstream(outside) << "outside";
  fs::create_directories(b().core().root() / "data");
  std::ofstream(b().core().root() / "data" / "elsewhere.conflict-pc-a-2024-03-05.txt") << "outside";

  const std::string long_id(25, 'a');
  const std::string bad_id_text = "本地文件处理失败：非法设备号: ";
  // 65 characters of three UTF-8 bytes each, 195 bytes in all: one character over the limit of 64.
  std::string long_name;
  for (int i = 0; i < 65; ++i) long_name += "名";
  struct Case {
    std::string op;
    Json args;
    std::string error;
  };
  // A value of the wrong type is treated like an absent one: id 5 gets the same text as an empty
  // id, and group 7 is reported as an empty group id, which is why that text has two spaces in a
  // row. The name padded with blanks still holds 65 characters once trimmed, so it is refused as
  // well.
  const std::vector<Case> cases{
      {"rename_device", {{"id", 5}}, "缺少参数 id"},
      {"rename_device", {{"id", ""}}, "缺少参数 id"},
      {"rename_device", {{"id", "Bad"}}, bad_id_text + "Bad"},
      {"rename_device", {{"id", long_id}}, bad_id_text + long_id},
      {"rename_device", {{"id", "-pc"}}, bad_id_text + "-pc"},
      {"rename_device", {{"id", "pc-"}}, bad_id_text + "pc-"},
      {"rename_device", {{"id", "../pc-a"}}, bad_id_text + "../pc-a"},
      {"rename_device", {{"id", "pc b"}}, bad_id_text + "pc b"},
      {"claim_device", {{"dev", Json::array()}}, "缺少参数 dev"},
      {"claim_device", {{"dev", "Bad"}}, "本地文件处理失败：设备号 Bad 不可用"},
      {"claim_device", {{"dev", long_id}}, "本地文件处理失败：设备号 " + long_id + " 不可用"},
      {"claim_device", {{"dev", "../pc-a"}}, "本地文件处理失败：设备号 ../pc-a 不可用"},
      {"purge_device", {{"device", nullptr}}, "缺少参数 device"},
      {"purge_device", {{"device", "Bad"}}, "本地文件处理失败：设备号不合法: Bad"},
      {"purge_device", {{"device", "../pc-a"}}, "本地文件处理失败：设备号不合法: ../pc-a"},
      {"purge_device", {{"device", long_id}}, "本地文件处理失败：设备号不合法: " + long_id},
      {"join_group", {{"group", 7}, {"mode", "mine"}}, "组号  不可用"},
      {"join_group", {{"mode", "theirs"}}, "组号  不可用"},
      {"join_group", {{"group", ""}, {"mode", "theirs"}}, "组号  不可用"},
      {"join_group", {{"group", "pc-a-"}, {"mode", "theirs"}}, "组号 pc-a- 不可用"},
      {"join_group", {{"group", long_id}, {"mode", "theirs"}}, "组号 " + long_id + " 不可用"},
      {"join_group", {{"group", "../pc-a"}, {"mode", "theirs"}}, "组号 ../pc-a 不可用"},
      {"join_group", {{"group", "pc-a"}, {"mode", "Theirs"}}, "参数 mode 须为 theirs 或 mine"},
      {"join_group", {{"group", "pc-a"}}, "参数 mode 须为 theirs 或 mine"},
      {"set_group_name", {{"name", 64}}, "缺少参数 name"},
      {"set_group_name", {{"name", long_name}}, "组名不能超过 64 个字符"},
      {"set_group_name", {{"name", " " + std::string(65, 'x') + " "}}, "组名不能超过 64 个字符"},
      {"leave_group", {{"name", long_name}}, "组名不能超过 64 个字符"},
      {"resolve_conflict",
       {{"path", "../outside.conflict-pc-a-2024-03-05.txt"}, {"action", "use_copy"}},
       "这份冲突副本已经不在了"},
      {"resolve_conflict", {{"path", outside.string()}, {"action", "keep_current"}}, "这份冲突副本已经不在了"},
      {"resolve_conflict",
       {{"path", "data/../../data/elsewhere.conflict-pc-a-2024-03-05.txt"}, {"action", "keep_current"}},
       "这份冲突副本已经不在了"},
      {"resolve_conflict",
       {{"path", "./notes.conflict-pc-a-2024-03-05.txt"}, {"action", "keep_current"}},
       "这份冲突副本已经不在了"},
      {"resolve_conflict", {{"path", "notes.txt"}, {"action", "use_copy"}}, "这份冲突副本已经不在了"},
  };
  const fs::path state = b().core().state_dir();
  for (const Case& c : cases) {
    // Snapshots are taken anew for each case, so a change is blamed on the command that made it
    // and not on the cases after it.
    const auto user_before = folder_snapshot(user);
    const auto state_before = folder_snapshot(state);
    // The whole reply must equal the text, prefix included, so a changed wording shows up here.
    EXPECT_EQ(b().run(c.op, c.args), c.error) << c.op << " " << c.args.dump();
    EXPECT_EQ(folder_snapshot(user), user_before) << c.op << " " << c.args.dump();
    EXPECT_EQ(folder_snapshot(state), state_before) << c.op << " " << c.args.dump();
  }
  // The two files outside the user folder are not covered by its snapshots, so they are read
  // separately.
  EXPECT_EQ(read_file(outside), "outside");
  EXPECT_EQ(read_file(b().core().root() / "data" / "elsewhere.conflict-pc-a-2024-03-05.txt"), "outside");
  // The library saw none of it either.
  EXPECT_EQ(a().device_ids(), (std::vector<std::string>{"pc-a", "pc-b"}));
  EXPECT_EQ(group_of(a(), "pc-b"), "pc-b");

  // The longest name allowed, counted in characters rather than bytes.
  long_name.resize(long_name.size() - std::string("名").size());
  // Dropping one character leaves 64 of them in 192 bytes, which a limit counted in bytes would
  // refuse. With the space and the tab, 66 characters are sent, so the name must be trimmed before
  // it is counted.
  EXPECT_EQ(b().ok("set_group_name", {{"name", " " + long_name + "\t"}}), (Json{{"ok", true}}));
  EXPECT_EQ(a().ok("list_devices")["devices"][1]["group_name"], long_name);
}

// The steps build on each other: the device renamed to laptop is the one that then joins pc-a and
// leaves it again, and A's view of the roster is checked after each move.
TEST_F(TwoDevices, RenameJoinAndLeaveShowInTheRoster) {
  EXPECT_EQ(b().ok("rename_device", {{"id", "laptop"}}), (Json{{"device", "laptop"}, {"ok", true}}));
  EXPECT_TRUE(b().core().wait_log("设备号已改为 laptop"));
  EXPECT_EQ(group_of(a(), "laptop"), "pc-b");  // it stays in the group named after its old id

  std::ofstream(b().core().user_dir() / "config.toml") << "mine\n";
  // With mode mine the device keeps its own files, hence zero written and zero deleted, and
  // config.toml still reads as it did before the join.
  EXPECT_EQ(b().ok("join_group", {{"group", "pc-a"}, {"mode", "mine"}}),
            (Json{{"deleted", 0}, {"group", "pc-a"}, {"ok", true}, {"written", 0}}));
  EXPECT_EQ(read_file(b().core().user_dir() / "config.toml"), "mine\n");
  EXPECT_EQ(group_of(a(), "laptop"), "pc-a");

  // The blanks around the name are trimmed before it is stored, and B, now in the same group,
  // reads the trimmed form.
  EXPECT_EQ(a().ok("set_group_name", {{"name", "  书房  "}}), (Json{{"ok", true}}));
  Json listed = b().ok("list_devices");
  EXPECT_EQ(listed["devices"][0]["group_name"], "书房") << listed.dump();

  // The group made on leaving is named after the present id, laptop, and not after pc-b, the group
  // the device was in before it joined.
  EXPECT_EQ(b().ok("leave_group"), (Json{{"group", "laptop"}, {"ok", true}}));
  EXPECT_EQ(group_of(a(), "laptop"), "laptop");

  // A device with learning data that left the roster: its lane goes, then it is forgotten.
  auto store = direct_store(url_);
  // One object is planted for an id that is not in the roster; an id still listed would be
  // refused, as pc-a is in IdentityRefusalsCarryTheirTexts. The count of 1 removed below is this
  // object.
  ASSERT_HAS_VALUE(store->put(sync::learn_index_key("gone", 1), utils::as_bytes("x")));
  EXPECT_EQ(a().ok("purge_device", {{"device", "gone"}}), (Json{{"ok", true}, {"removed", 1}}));
  // The outer value() says that the read itself worked, and the inner has_value() whether the
  // object exists. A storage error therefore cannot pass for a deleted object.
  EXPECT_FALSE(store->get(sync::learn_index_key("gone", 1)).value().has_value());
  EXPECT_EQ(a().run("purge_device", {{"device", "../pc-b"}}).is_string(), true);
}

TEST_F(TwoDevices, ConflictCopiesAreResolvedOnlyInsideTheUserFolder) {
  const fs::path user = b().core().user_dir();
  std::ofstream(user / "notes.txt") << "current";
  std::ofstream(user / "notes.conflict-pc-a-2024-03-05.txt") << "copy";
  std::ofstream(user / "notes.conflict-pc-a-2024-03-06.txt") << "second";
  std::ofstream(b().core().root() / "outside.conflict-pc-a-2024-03-05.txt") << "outside";
  struct Case {
    Json args;
    std::string error;
  };
  // A missing path is reported before a missing action, as the empty arguments show. The action
  // must match exactly: a boolean, or a hyphen in place of the underscore, is unknown even for a
  // copy that exists.
  for (const Case& c : std::vector<Case>{
           {Json::object(), "缺少冲突副本路径"},
           {{{"path", "notes.conflict-pc-a-2024-03-05.txt"}, {"action", true}}, "未知的处理方式"},
           {{{"path", "notes.conflict-pc-a-2024-03-05.txt"}, {"action", "use-copy"}}, "未知的处理方式"},
           {{{"path", "../outside.conflict-pc-a-2024-03-05.txt"}, {"action", "keep_current"}},
            "这份冲突副本已经不在了"},
           {{{"path", (b().core().root() / "outside.conflict-pc-a-2024-03-05.txt").string()}, {"action", "use_copy"}},
            "这份冲突副本已经不在了"},
           {{{"path", "notes.txt"}, {"action", "keep_current"}}, "这份冲突副本已经不在了"},
       }) {
    EXPECT_EQ(b().run("resolve_conflict", c.args), c.error) << c.args.dump();
  }
  EXPECT_EQ(read_file(b().core().root() / "outside.conflict-pc-a-2024-03-05.txt"), "outside");

  // Two copies of notes.txt are waiting. Dropping the later one leaves one conflict and the file
  // as it was; taking the earlier one then replaces the content and leaves none. Keeping the
  // current file comes first, because after use_copy its old content would be gone.
  EXPECT_EQ(b().ok("resolve_conflict", {{"path", "notes.conflict-pc-a-2024-03-06.txt"}, {"action", "keep_current"}}),
            (Json{{"conflicts", 1}, {"ok", true}}));
  EXPECT_EQ(read_file(user / "notes.txt"), "current");
  EXPECT_EQ(b().ok("resolve_conflict", {{"path", "notes.conflict-pc-a-2024-03-05.txt"}, {"action", "use_copy"}}),
            (Json{{"conflicts", 0}, {"ok", true}}));
  EXPECT_EQ(read_file(user / "notes.txt"), "copy");
  EXPECT_FALSE(fs::exists(user / "notes.conflict-pc-a-2024-03-05.txt"));

  // A copy whose name does not lead back to a file can only be dropped.
  std::ofstream(user / "draft.txt") << "draft";
  // The name carries the conflict marker but no device and date after it, so the original cannot
  // be worked out. use_copy must then fail without touching either file, while keep_current, which
  // needs no original, can still delete the copy.
  std::ofstream(user / "draft.conflict-by-hand.txt") << "by hand";
  EXPECT_EQ(b().run("resolve_conflict", {{"path", "draft.conflict-by-hand.txt"}, {"action", "use_copy"}}),
            "认不出这份副本对应的原文件");
  EXPECT_EQ(read_file(user / "draft.conflict-by-hand.txt"), "by hand");
  EXPECT_EQ(read_file(user / "draft.txt"), "draft");
  EXPECT_EQ(b().ok("resolve_conflict", {{"path", "draft.conflict-by-hand.txt"}, {"action", "keep_current"}}),
            (Json{{"conflicts", 0}, {"ok", true}}));
  EXPECT_FALSE(fs::exists(user / "draft.conflict-by-hand.txt"));
  EXPECT_EQ(read_file(user / "draft.txt"), "draft");
}

TEST_F(TwoDevices, UsageReachesTheStatus) {
  EXPECT_EQ(a().ok("refresh_usage"), (Json{{"queued", true}}));
  bool reported = false;
  // Status frames without a count may arrive first, so up to 50 are looked at; the loop ends early
  // when no further frame comes.
  for (int i = 0; i < 50 && !reported; ++i) {
    auto status = a().core().next_of_type("status");
    if (!status) break;
    // The fields may sit under a nested status object or in the frame itself. Indexing a missing
    // key in this mutable frame adds a null, which is not an object, so the frame itself is then
    // used.
    const Json& s = (*status)["status"].is_object() ? (*status)["status"] : *status;
    reported = s.contains("usage") && s["usage"].is_object();
  }
  EXPECT_TRUE(reported);
  // Another count may start once the first has reported.
  EXPECT_TRUE(a().ok("refresh_usage").contains("queued"));
}

// A listener that accepts connections and never answers keeps a usage count running.
class SilentServer {
 public:
  // Nothing here calls accept: the kernel completes the handshake for connections in the listen
  // queue, so a client connects, sends its request and waits for a reply that never comes.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads back which it was, in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(TwoDevices, ASecondRefreshWhileCountingIsBusy) {
  // The same key on storage that accepts connections and never answers: the count stays
  // running for as long as the test needs.
  SilentServer silent;
  // Only the backend changes, and the device name stays pc-a. The settings must go out before
  // refresh_usage, or the count would run against Apache and could finish before the second
  // request.
  a().core().send_settings(
      settings_for(webdav_backend("http://127.0.0.1:" + std::to_string(silent.port()) + "/dav/lib"), "pc-a"));
  a().ok("set_secret", {{"password", kCreds.password}});
  EXPECT_EQ(a().ok("refresh_usage"), (Json{{"queued", true}}));
  EXPECT_EQ(a().ok("refresh_usage"), (Json{{"busy", true}, {"queued", false}}));
  // The running count holds back other commands too: a rename to a valid id is refused as busy.
  EXPECT_EQ(a().run("rename_device", {{"id", "other"}}), "正在同步，请稍后再试");
}

TEST_F(TwoDevices, ClearConfigRemovesTheConfigurationButNotTheLearningData) {
  const fs::path state = a().core().state_dir();
  // The learning data and usage.json are planted by hand, so there is something for clear_config
  // to spare and something for it to delete.
  fs::create_directories(state / "learn" / "lib");
  std::ofstream(state / "learn" / "lib" / "state.json") << "{}";
  std::ofstream(state / "usage.json") << "{}";
  // These two must exist beforehand, or their absence after clearing would prove nothing.
  ASSERT_TRUE(fs::exists(state / "state.json"));
  ASSERT_TRUE(fs::exists(state / "secrets.bin"));

  EXPECT_EQ(a().run("clear_config"), "清除同步配置会删掉本机的存储密码与同步密钥，须明确确认（confirm=true）");
  // Only the boolean true confirms; the string "true" is refused with the same text, and the files
  // stay.
  EXPECT_EQ(a().run("clear_config", {{"confirm", "true"}}),
            "清除同步配置会删掉本机的存储密码与同步密钥，须明确确认（confirm=true）");
  EXPECT_TRUE(fs::exists(state / "secrets.bin"));
  EXPECT_TRUE(fs::exists(state / "state.json"));

  EXPECT_EQ(a().ok("clear_config", {{"confirm", true}}), (Json{{"ok", true}}));
  EXPECT_TRUE(a().core().wait_log("已清除本机同步配置"));
  for (const char* gone : {"secrets.bin", "settings.toml", "state.json", "usage.json"}) {
    EXPECT_FALSE(fs::exists(state / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(state / "learn" / "lib" / "state.json"));
  EXPECT_TRUE(fs::exists(a().core().user_dir() / "default.custom.yaml"));

  // Neither a settings change nor the commands that follow bring a state file back.
  a().core().send_settings(Json{{"enabled", false}, {"mode", "manual"}, {"device_name", "pc-new"}});
  // Waiting for a status frame gives the new settings time to be handled before the commands below
  // are sent.
  ASSERT_TRUE(a().core().next_of_type("status").has_value());
  EXPECT_EQ(a().run("export_key"), "本机尚未加入加密同步，没有可导出的同步密钥");
  EXPECT_EQ(a().run("sync_now"), "尚未配置存储后端");
  EXPECT_FALSE(fs::exists(state / "state.json"));
  // The other device and the library are untouched.
  EXPECT_EQ(b().ok("export_key"), (Json{{"key", key_}}));
}

// The newest status frame received.
Json latest_status(FakeCore& core) {
  const auto frames = core.frames();
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->value("type", "") == "status") return *it;
  }
  return Json::object();
}

// Waits for a status frame that carries the usage count.
bool usage_reported(FakeCore& core) {
  for (int i = 0; i < 50; ++i) {
    auto status = core.next_of_type("status");
    if (!status) return false;
    if (status->contains("usage") && (*status)["usage"].is_object()) return true;
  }
  return false;
}

// After clear_config nothing writes the state again until a command that the busy gate
// guards (other than clear_config itself) has run: not the settings the core sends, not the
// commands that always run, not a file edit and not the stop. The first such command writes
// the state of the id chosen since, so a restart finds it instead of choosing yet another.
TEST_F(TwoDevices, AfterClearingOnlyAGuardedCommandWritesTheStateAgain) {
  const fs::path state = a().core().state_dir();
  EXPECT_EQ(a().ok("refresh_usage"), (Json{{"queued", true}}));
  // clear_config passes the busy gate, so the count must be over first; it also leaves the
  // usage.json that the loop below expects.
  ASSERT_TRUE(usage_reported(a().core()));
  std::ofstream(state / "settings.toml") << "# as an imported link left it\n";  // only a link import writes it
  for (const char* file : {"secrets.bin", "settings.toml", "state.json", "usage.json"}) {
    ASSERT_TRUE(fs::exists(state / file)) << file;
  }
  fs::create_directories(state / "learn" / "lib");
  std::ofstream(state / "learn" / "lib" / "state.json") << "{}";

  EXPECT_EQ(a().ok("clear_config", {{"confirm", true}}), (Json{{"ok", true}}));
  // The new name differs from pc-a, so a state written later shows which id was chosen. Realtime
  // mode is on so that the file edit below has a chance to set off a write.
  const Json new_settings{
      {"enabled", true}, {"mode", "realtime"}, {"device_name", "pc-new"}, {"backend", webdav_backend(url_)}};
  a().core().send_settings(new_settings);
  std::ofstream(a().core().user_dir() / "notes.txt") << "edited after clearing\n";
  EXPECT_EQ(a().run("sync_now"), "尚未保存存储凭据");
  EXPECT_TRUE(a().run("test_connection").is_string());
  EXPECT_EQ(a().run("export_key"), "本机尚未加入加密同步，没有可导出的同步密钥");
  EXPECT_TRUE(a().run("list_devices").is_string());
  a().run("inspect_link", {{"link", "x"}});
  EXPECT_EQ(latest_status(a().core())["device"], "pc-new");
  EXPECT_FALSE(fs::exists(state / "state.json"));

  // A guarded command, even one that fails, ends the block; the next save writes the state.
  EXPECT_EQ(a().run("rename_device"), "缺少参数 id");
  // The failed rename lifts the block but saves nothing itself; the file appears only with
  // set_secret, the next command that saves.
  EXPECT_FALSE(fs::exists(state / "state.json"));
  EXPECT_EQ(a().ok("set_secret", {{"password", kCreds.password}}), (Json{{"ok", true}}));
  ASSERT_TRUE(fs::exists(state / "state.json"));
  const Json saved = Json::parse(read_file(state / "state.json"), nullptr, false);
  // The id comes from the settings sent after clearing, the group starts out equal to it, and the
  // identity counts as unconfirmed again, since the earlier confirmation went with the old state.
  EXPECT_EQ(saved["device"], "pc-new") << saved.dump();
  EXPECT_EQ(saved["group"], "pc-new");
  EXPECT_EQ(saved["identity_confirmed"], false);

  // Cleared again, then stopped: the stop writes no state either.
  EXPECT_EQ(a().ok("clear_config", {{"confirm", true}}), (Json{{"ok", true}}));
  a().core().send_settings(new_settings);
  EXPECT_EQ(a().run("sync_now"), "尚未保存存储凭据");
  a().core().send_shutdown();
  // The process must have exited before the folder is listed, or a write made while stopping could
  // be missed.
  EXPECT_EQ(a().core().wait_exit(), 0);
  std::vector<std::string> left;
  // A directory is walked in no fixed order, hence the sort. Comparing the full list, rather than
  // testing known names, also catches a file of some other name written during the stop.
  for (const auto& entry : fs::directory_iterator(state)) left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"learn"}));
  EXPECT_TRUE(fs::exists(state / "learn" / "lib" / "state.json"));
}

}  // namespace
}  // namespace drel::test
