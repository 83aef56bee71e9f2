// Identity and group commands followed by real rounds of installations sharing one library,
// on loopback Apache WebDAV and on the S3 server behind its signature check: the group's
// settings files follow its members only, a renamed device's old folder is cleaned by its
// rounds unless another desktop has taken that id over, and a conflict copy made by two
// devices is settled both ways.
#include <atomic>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "drel-sync/errors/testing/print_errors.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/net/backend_factory.h"
#include "drel-utils/testing/expected.h"
#include "servers/servers.h"
#include "sync_device.h"

namespace drel::test {
namespace {

namespace fs = std::filesystem;

const test_servers::Credentials kGroupCreds;
const test_servers::S3Keys kGroupS3Keys;

enum class StoreKind { Webdav, S3 };

test_servers::Started& group_apache() {
  static test_servers::Started server = test_servers::start_apache_webdav(kGroupCreds);
  return server;
}

test_servers::Started& group_s3() {
  static test_servers::Started server = test_servers::start_s3(kGroupS3Keys);
  return server;
}

class GroupRounds : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    auto& server = GetParam() == StoreKind::Webdav ? group_apache() : group_s3();
    if (!server) GTEST_SKIP() << server.error();
    static std::atomic<int> counter{0};
    const std::string port = std::to_string((*server)->port());
    const std::string name = "groups-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (GetParam() == StoreKind::Webdav) {
      const std::string url = "http://127.0.0.1:" + port + "/dav/" + name;
      store_ = {Json{{"type", "webdav"}, {"url", url}, {"user", kGroupCreds.user}}, kGroupCreds.password};
      direct_.backend = ipc::Backend{ipc::WebdavBackend{url, kGroupCreds.user}};
    } else {
      const std::string endpoint = "http://127.0.0.1:" + port;
      store_ = {Json{{"type", "s3"},
                     {"endpoint", endpoint},
                     {"region", "us-east-1"},
                     {"bucket", kGroupS3Keys.bucket},
                     {"prefix", name},
                     {"access_key_id", kGroupS3Keys.access_key_id},
                     {"path_style", true}},
                kGroupS3Keys.secret_access_key};
      direct_.backend = ipc::Backend{
          ipc::S3Backend{endpoint, "us-east-1", kGroupS3Keys.bucket, name, kGroupS3Keys.access_key_id, true}};
    }
    a_ = std::make_unique<SyncDevice>(store_, "pc-a");
    b_ = std::make_unique<SyncDevice>(store_, "pc-b");
    a_->ok("set_secret", {{"password", store_.password}});
    a_->ok("test_connection", {{"create_base", true}});
    key_ = a_->ok("create_key")["key"];
    b_->ok("set_secret", {{"password", store_.password}});
    b_->ok("import_key", {{"key", key_}});
    b_->ok("confirm_identity");
  }
  SyncDevice& a() { return *a_; }
  SyncDevice& b() { return *b_; }

  // The keys under `prefix` as another client of the store lists them.
  std::vector<std::string> store_keys(const std::string& prefix) {
    auto backend = sync::make_backend(direct_, store_.password, "");
    EXPECT_HAS_VALUE(backend);
    if (!backend) return {};
    auto listed = (*backend)->list(prefix);
    EXPECT_HAS_VALUE(listed);
    std::vector<std::string> keys;
    if (listed) {
      for (const auto& object : *listed) keys.push_back(object.key);
    }
    return keys;
  }

  StoreAccess store_;
  ipc::SyncSettings direct_;
  std::string key_;
  std::unique_ptr<SyncDevice> a_;
  std::unique_ptr<SyncDevice> b_;
};

TEST_P(GroupRounds, GroupSettingsFollowTheGroupAndSharedFilesFollowEveryone) {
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

TEST_P(GroupRounds, AJoinThatFailsHalfwayHaltsUntilAJoinSucceeds) {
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
  for (const std::string& path : b().files_with("data/.backup/sync/"))
    backups.insert(path.substr(0, path.find('/', 18)));
  EXPECT_EQ(backups.size(), 3u);
}

TEST_P(GroupRounds, ARenamedDevicesOldFolderIsCleanedByItsRounds) {
  b().write("notes.txt", "x\n");
  b().sync();
  ASSERT_FALSE(store_keys(sync::device_prefix("pc-b")).empty());
  EXPECT_EQ(b().ok("rename_device", {{"id", "laptop"}}), (Json{{"device", "laptop"}, {"ok", true}}));
  EXPECT_EQ(b().state()["retired_ids"].size(), 1u);
  b().sync();
  EXPECT_TRUE(b().core().wait_log("已删除旧设备号 pc-b")) << b().core().log();
  EXPECT_TRUE(store_keys(sync::device_prefix("pc-b")).empty());
  EXPECT_FALSE(store_keys(sync::device_prefix("laptop")).empty());
  EXPECT_TRUE(b().state()["retired_ids"].empty());
  // The files are still one set on both sides.
  a().sync();
  EXPECT_EQ(a().read("notes.txt"), "x\n");
}

TEST_P(GroupRounds, ARealConflictCopyIsSettledBothWays) {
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

// B moves to a new id; before its rounds remove the old one, a new desktop takes that id over
// with its history and group. The new desktop continues the old id's files and settings, and
// B's round leaves the folder of the id that is in use again alone.
TEST_P(GroupRounds, ASecondDesktopContinuesARetiredId) {
  b().write("config.toml", "b = 1\n");
  b().write("notes.txt", "from pc-b\n");
  b().sync();
  EXPECT_EQ(b().ok("rename_device", {{"id", "laptop"}}), (Json{{"device", "laptop"}, {"ok", true}}));
  const Json retired = b().state()["retired_ids"];
  ASSERT_EQ(retired.size(), 1u) << retired.dump();
  EXPECT_EQ(retired[0]["id"], "pc-b");

  SyncDevice c(store_, "pc-c");
  c.write("config.toml", "c = 0\n");
  c.ok("set_secret", {{"password", store_.password}});
  c.ok("import_key", {{"key", key_}});
  EXPECT_EQ(c.ok("claim_device", {{"dev", "pc-b"}}), (Json{{"device", "pc-b"}, {"group", "pc-b"}, {"ok", true}}));
  EXPECT_TRUE(c.core().wait_log("已认领设备 pc-b（组 pc-b）"));
  // The group's settings replaced the new desktop's own, which went into a backup.
  EXPECT_EQ(c.read("config.toml"), "b = 1\n");
  ASSERT_EQ(c.files_with("data/.backup/sync/").size(), 1u);
  EXPECT_EQ(c.read(c.files_with("data/.backup/sync/")[0]), "c = 0\n");
  // Its history continues where the old id's last manifest left off.
  const Json claimed = c.state();
  EXPECT_EQ(claimed["device"], "pc-b");
  EXPECT_EQ(claimed["identity_confirmed"], true);
  EXPECT_EQ(claimed["last_nonce"], retired[0]["nonce"]);
  EXPECT_EQ(claimed["gen_"], retired[0]["gen_"]);

  Json done = c.sync();
  EXPECT_EQ(done["phase"], "idle") << c.core().log();
  EXPECT_EQ(c.read("notes.txt"), "from pc-b\n");
  c.write("notes.txt", "from pc-c\n");
  c.write("config.toml", "c = 1\n");
  c.sync();
  EXPECT_GT(c.state()["gen_"].get<std::uint64_t>(), retired[0]["gen_"].get<std::uint64_t>());

  // B sees the id in use again and keeps its objects; B's group is still pc-b.
  done = b().sync();
  EXPECT_EQ(done["phase"], "idle") << b().core().log();
  EXPECT_TRUE(b().core().wait_log("旧设备号 pc-b 已被别处继续使用，不删除")) << b().core().log();
  EXPECT_TRUE(b().state()["retired_ids"].empty());
  EXPECT_FALSE(store_keys(sync::device_prefix("pc-b")).empty());
  EXPECT_EQ(b().read("notes.txt"), "from pc-c\n");
  EXPECT_EQ(b().read("config.toml"), "c = 1\n");
  // The new desktop's next round still finds the id its own.
  EXPECT_EQ(c.sync()["phase"], "idle") << c.core().log();
  a().sync();
  EXPECT_EQ(a().read("notes.txt"), "from pc-c\n");
  std::vector<std::string> ids;
  const Json listed = a().ok("list_devices");
  for (const Json& device : listed["devices"]) ids.push_back(device["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"laptop", "pc-a", "pc-b"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, GroupRounds, ::testing::Values(StoreKind::Webdav, StoreKind::S3),
                         [](const auto& info) { return info.param == StoreKind::Webdav ? "Webdav" : "S3"; });

}  // namespace
}  // namespace drel::test
