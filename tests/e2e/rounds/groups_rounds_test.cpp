// Identity and group commands followed by real rounds of two installations on one
// loopback Apache WebDAV library: the group's settings files follow its members only, a
// renamed device's old folder is cleaned by its rounds, and a conflict copy made by two
// devices is settled both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "drel-sync/keys/store_keys.h"
#include "drel-sync/net/backend_factory.h"
#include "servers/servers.h"
#include "sync_device.h"

namespace drel::test {
namespace {

namespace fs = std::filesystem;

const test_servers::Credentials kGroupCreds;

test_servers::Started& group_apache() {
  static test_servers::Started server = test_servers::start_apache_webdav(kGroupCreds);
  return server;
}

class GroupRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!group_apache()) GTEST_SKIP() << group_apache().error();
    static std::atomic<int> counter{0};
    url_ = "http://127.0.0.1:" + std::to_string((*group_apache())->port()) + "/dav/groups-" +
           std::to_string(::getpid()) + "-" + std::to_string(counter++);
    store_ = {Json{{"type", "webdav"}, {"url", url_}, {"user", kGroupCreds.user}}, kGroupCreds.password};
    a_ = std::make_unique<SyncDevice>(store_, "pc-a");
    b_ = std::make_unique<SyncDevice>(store_, "pc-b");
    a_->ok("set_secret", {{"password", store_.password}});
    a_->ok("test_connection", {{"create_base", true}});
    const std::string key = a_->ok("create_key")["key"];
    b_->ok("set_secret", {{"password", store_.password}});
    b_->ok("import_key", {{"key", key}});
    b_->ok("confirm_identity");
  }
  SyncDevice& a() { return *a_; }
  SyncDevice& b() { return *b_; }

  std::vector<std::string> store_keys(const std::string& prefix) {
    ipc::SyncSettings settings;
    settings.backend = ipc::Backend{ipc::WebdavBackend{url_, kGroupCreds.user}};
    auto backend = sync::make_backend(settings, kGroupCreds.password, "");
    EXPECT_TRUE(backend.has_value());
    auto listed = (*backend)->list(prefix);
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> keys;
    for (const auto& object : *listed) keys.push_back(object.key);
    return keys;
  }

  std::string url_;
  StoreAccess store_;
  std::unique_ptr<SyncDevice> a_;
  std::unique_ptr<SyncDevice> b_;
};

TEST_F(GroupRounds, GroupSettingsFollowTheGroupAndSharedFilesFollowEveryone) {
  a().write("config.toml", "a = 1\n");
  a().write("default.custom.yaml", "patch: {a: 1}\n");
  a().sync();
  b().write("config.toml", "b = 1\n");
  b().sync();
  EXPECT_EQ(b().read("config.toml"), "b = 1\n");  // another group's settings do not arrive
  EXPECT_EQ(b().read("default.custom.yaml"), "patch: {a: 1}\n");

  // Theirs: A's settings replace B's, which are kept in a backup.
  EXPECT_EQ(b().ok("join_group", {{"group", "pc-a"}, {"mode", "theirs"}}),
            (Json{{"deleted", 0}, {"group", "pc-a"}, {"ok", true}, {"written", 1}}));
  EXPECT_EQ(b().read("config.toml"), "a = 1\n");
  ASSERT_EQ(b().files_with("data/.backup/sync/").size(), 1u);
  EXPECT_EQ(b().read(b().files_with("data/.backup/sync/")[0]), "b = 1\n");

  a().write("config.toml", "a = 2\n");
  a().sync();
  b().sync();
  EXPECT_EQ(b().read("config.toml"), "a = 2\n");

  // Alone again, B's settings stay its own.
  EXPECT_EQ(b().ok("leave_group")["group"], "pc-b");
  b().write("config.toml", "b = 2\n");
  b().write("default.custom.yaml", "patch: {b: 2}\n");
  b().sync();
  a().sync();
  EXPECT_EQ(a().read("config.toml"), "a = 2\n");
  EXPECT_EQ(a().read("default.custom.yaml"), "patch: {b: 2}\n");

  // Mine: B joins keeping its settings, and its next round hands them to the group.
  EXPECT_EQ(b().ok("join_group", {{"group", "pc-a"}, {"mode", "mine"}}),
            (Json{{"deleted", 0}, {"group", "pc-a"}, {"ok", true}, {"written", 0}}));
  EXPECT_EQ(b().read("config.toml"), "b = 2\n");
  b().sync();
  a().sync();
  EXPECT_EQ(a().read("config.toml"), "b = 2\n");
}

TEST_F(GroupRounds, AJoinThatFailsHalfwayHaltsUntilAJoinSucceeds) {
  a().write("config.toml", "a = 1\n");
  a().write("drel_setting.toml", "s = 1\n");
  a().sync();
  b().write("config.toml", "b = 1\n");
  // A folder where a group file is to be written: the write before it lands, this one fails.
  fs::create_directories(b().core().user_dir() / "drel_setting.toml" / "blocker");
  Json failed = b().run("join_group", {{"group", "pc-a"}, {"mode", "theirs"}});
  ASSERT_TRUE(failed.is_string()) << failed.dump();
  EXPECT_TRUE(failed.get<std::string>().starts_with("加入设备组未完成，请重试（")) << failed.dump();
  EXPECT_EQ(b().run("sync_now"), "加入设备组未完成，请重试");
  EXPECT_EQ(b().state()["retry"]["halted"], "加入设备组未完成，请重试");

  fs::remove_all(b().core().user_dir() / "drel_setting.toml");
  for (int i = 0; i < 3; ++i) b().ok("join_group", {{"group", "pc-a"}, {"mode", "theirs"}});
  EXPECT_EQ(b().read("drel_setting.toml"), "s = 1\n");
  b().sync();
  // Every join made a backup; the newest three remain.
  std::set<std::string> backups;
  for (const std::string& path : b().files_with("data/.backup/sync/")) backups.insert(path.substr(0, path.find('/', 18)));
  EXPECT_EQ(backups.size(), 3u);
}

TEST_F(GroupRounds, ARenamedDevicesOldFolderIsCleanedByItsRounds) {
  b().write("notes.txt", "x\n");
  b().sync();
  ASSERT_FALSE(store_keys(sync::device_prefix("pc-b")).empty());
  EXPECT_EQ(b().ok("rename_device", {{"id", "laptop"}}), (Json{{"device", "laptop"}, {"ok", true}}));
  EXPECT_EQ(b().state()["retired_ids"].size(), 1u);
  b().sync();
  EXPECT_TRUE(store_keys(sync::device_prefix("pc-b")).empty());
  EXPECT_FALSE(store_keys(sync::device_prefix("laptop")).empty());
  EXPECT_TRUE(b().state()["retired_ids"].empty());
  // The files are still one set on both sides.
  a().sync();
  EXPECT_EQ(a().read("notes.txt"), "x\n");
}

TEST_F(GroupRounds, ARealConflictCopyIsSettledBothWays) {
  auto make_conflict = [&](const std::string& mine, const std::string& theirs) {
    a().write("notes.txt", theirs);
    b().write("notes.txt", mine);
    a().sync();
    Json done = b().sync();
    EXPECT_EQ(done["conflicts"], 1) << b().core().log();
    return b().files_with(".conflict-");
  };
  a().write("notes.txt", "base\n");
  a().sync();
  b().sync();

  auto copies = make_conflict("B1\n", "A1\n");
  ASSERT_EQ(copies.size(), 1u);
  const std::string kept = *b().read("notes.txt");
  EXPECT_EQ(b().ok("resolve_conflict", {{"path", copies[0]}, {"action", "keep_current"}}),
            (Json{{"conflicts", 0}, {"ok", true}}));
  EXPECT_EQ(b().read("notes.txt"), kept);
  EXPECT_TRUE(b().files_with(".conflict-").empty());
  EXPECT_EQ(b().run("resolve_conflict", {{"path", copies[0]}, {"action", "keep_current"}}), "这份冲突副本已经不在了");
  b().sync();
  a().sync();
  EXPECT_EQ(a().read("notes.txt"), kept);

  copies = make_conflict("B2\n", "A2\n");
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = *b().read(copies[0]);
  EXPECT_EQ(b().ok("resolve_conflict", {{"path", copies[0]}, {"action", "use_copy"}}),
            (Json{{"conflicts", 0}, {"ok", true}}));
  EXPECT_EQ(b().read("notes.txt"), copy);
  b().sync();
  a().sync();
  EXPECT_EQ(a().read("notes.txt"), copy);
  EXPECT_TRUE(a().files_with(".conflict-").empty()) << a().core().log();
}

}  // namespace
}  // namespace drel::test
