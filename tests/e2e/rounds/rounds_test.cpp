// Two installations of the sync service keep one library in step through real rounds: set
// up through the core's commands, then edits, merges, conflict copies, the mass-deletion
// halt, a library reset under them, a store that goes away in the middle of a round and a
// service killed in the middle of one. Each runs on loopback Apache WebDAV and on the S3
// server behind its signature check.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server_process.h"
#include "servers/servers.h"
#include "sync_device.h"

namespace drel::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

const test_servers::Credentials kCreds;
const test_servers::S3Keys kS3Keys;

enum class StoreKind { Webdav, S3 };

test_servers::Started& apache() {
  static test_servers::Started server = test_servers::start_apache_webdav(kCreds);
  return server;
}

test_servers::Started& s3() {
  static test_servers::Started server = test_servers::start_s3(kS3Keys);
  return server;
}

std::string fresh_name() {
  static std::atomic<int> counter{0};
  return "lib-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
}

class Rounds : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    auto& server = GetParam() == StoreKind::Webdav ? apache() : s3();
    if (!server) GTEST_SKIP() << server.error();
    const std::string port = std::to_string((*server)->port());
    if (GetParam() == StoreKind::Webdav) {
      store_ = {
          Json{{"type", "webdav"}, {"url", "http://127.0.0.1:" + port + "/dav/" + fresh_name()}, {"user", kCreds.user}},
          kCreds.password};
    } else {
      store_ = {Json{{"type", "s3"},
                     {"endpoint", "http://127.0.0.1:" + port},
                     {"region", "us-east-1"},
                     {"bucket", kS3Keys.bucket},
                     {"prefix", fresh_name()},
                     {"access_key_id", kS3Keys.access_key_id},
                     {"path_style", true}},
                kS3Keys.secret_access_key};
    }
  }

  // A creates the library; B imports its key (a wrong one first) and confirms who it is.
  void join_both() {
    a_ = std::make_unique<SyncDevice>(store_, "pc-a");
    b_ = std::make_unique<SyncDevice>(store_, "pc-b");
    a_->ok("set_secret", {{"password", store_.password}});
    EXPECT_EQ(a_->ok("test_connection", {{"create_base", true}})["ok"], true);
    const std::string key = a_->ok("create_key")["key"];
    b_->ok("set_secret", {{"password", store_.password}});
    std::string wrong = key;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(b_->run("import_key", {{"key", wrong}}), "同步密钥不对");
    b_->ok("import_key", {{"key", key}});
    EXPECT_EQ(b_->run("sync_now"), "请先确认本机身份");
    b_->ok("confirm_identity");
  }

  SyncDevice& a() { return *a_; }
  SyncDevice& b() { return *b_; }

  StoreAccess store_;
  std::unique_ptr<SyncDevice> a_;
  std::unique_ptr<SyncDevice> b_;
};

Json last_round(const Json& status) { return status.value("last_round", Json()); }

TEST_P(Rounds, EditsOnEachSideReachTheOther) {
  join_both();
  a().write("default.custom.yaml", "patch:\n  menu/page_size: 7\n");
  a().write("notes/plan.txt", "周一\n");
  Json done = a().sync();
  EXPECT_EQ(done["phase"], "idle") << a().core().log();
  EXPECT_EQ(last_round(done)["uploaded"], 2);
  EXPECT_EQ(last_round(done)["forced"], true);
  EXPECT_TRUE(a().core().wait_log("同步完成：上传 2，下载 0，合并 0，冲突 0"));

  done = b().sync();
  EXPECT_EQ(last_round(done)["downloaded"], 2) << b().core().log();
  EXPECT_EQ(b().read("default.custom.yaml"), "patch:\n  menu/page_size: 7\n");
  EXPECT_EQ(b().read("notes/plan.txt"), "周一\n");

  b().write("notes/plan.txt", "周一\n周二\n");
  b().write("custom_phrase.txt", "你好\tnh\n");
  EXPECT_EQ(last_round(b().sync())["uploaded"], 2);
  EXPECT_EQ(last_round(a().sync())["downloaded"], 2);
  EXPECT_EQ(a().read("notes/plan.txt"), "周一\n周二\n");
  EXPECT_EQ(a().read("custom_phrase.txt"), "你好\tnh\n");

  // A deletion travels too.
  a().remove("custom_phrase.txt");
  a().sync();
  b().sync();
  EXPECT_FALSE(b().read("custom_phrase.txt"));
  EXPECT_EQ(b().read("notes/plan.txt"), "周一\n周二\n");
  EXPECT_EQ(b().status()["phase"], "idle");
}

// The service remembers what its files hashed to between rounds; a file rewritten with the
// same size right after the round that uploaded it is still uploaded, and the round after
// that finds nothing to do.
TEST_P(Rounds, ASameSizeRewriteRightAfterARoundIsUploaded) {
  join_both();
  a().write("notes/plan.txt", "周一\n");
  EXPECT_EQ(last_round(a().sync())["uploaded"], 1);
  a().write("notes/plan.txt", "周二\n");
  EXPECT_EQ(last_round(a().sync())["uploaded"], 1) << a().core().log();
  EXPECT_EQ(last_round(a().sync())["uploaded"], 0);
  EXPECT_EQ(last_round(b().sync())["downloaded"], 1);
  EXPECT_EQ(b().read("notes/plan.txt"), "周二\n");
}

// In realtime mode the service starts its rounds itself: one soon after the settings
// change, and one shortly after a file of the user folder changed.
TEST_P(Rounds, RealtimeModeSyncsAnEditByItself) {
  join_both();
  a().sync();
  const std::uint64_t before = a().rounds_seen();
  a().set_mode("realtime");
  Json after_settings = a().wait_round(before);
  EXPECT_EQ(last_round(after_settings)["forced"], false);

  a().write("notes/live.txt", "刚写的\n");
  Json after_edit = a().wait_round(a().rounds_seen());
  EXPECT_EQ(last_round(after_edit)["uploaded"], 1) << a().core().log();
  EXPECT_EQ(last_round(after_edit)["forced"], false);
  b().sync();
  EXPECT_EQ(b().read("notes/live.txt"), "刚写的\n");
}

TEST_P(Rounds, ADictionaryEditedOnBothSidesMergesByEntry) {
  join_both();
  const std::string head = "---\nname: mine\nversion: \"1\"\n...\n";
  a().write("mine.dict.yaml", head + "早上\tzao shang\n");
  a().sync();
  b().sync();
  ASSERT_EQ(b().read("mine.dict.yaml"), head + "早上\tzao shang\n");

  a().write("mine.dict.yaml", head + "早上\tzao shang\n中午\tzhong wu\n");
  b().write("mine.dict.yaml", head + "早上\tzao shang\n晚上\twan shang\n");
  a().sync();
  Json merged = b().sync();
  EXPECT_EQ(merged["phase"], "idle") << b().core().log();
  a().sync();
  for (SyncDevice* device : {&a(), &b()}) {
    auto text = device->read("mine.dict.yaml");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("中午\tzhong wu\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("晚上\twan shang\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("早上\tzao shang\n"), std::string::npos) << *text;
    EXPECT_TRUE(device->files_with(".conflict-").empty());
  }
  EXPECT_EQ(a().read("mine.dict.yaml"), b().read("mine.dict.yaml"));
}

TEST_P(Rounds, APlainFileEditedOnBothSidesLeavesAConflictCopy) {
  join_both();
  a().write("notes.txt", "原文\n");
  a().sync();
  b().sync();
  a().write("notes.txt", "A 的改动\n");
  b().write("notes.txt", "B 的改动\n");
  a().sync();
  Json done = b().sync();
  EXPECT_EQ(last_round(done)["conflicts"], 1) << b().core().log();
  EXPECT_EQ(done["conflicts"], 1);
  ASSERT_EQ(done["conflict_paths"].size(), 1u);
  auto copies = b().files_with(".conflict-");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(done["conflict_paths"][0], copies[0]);
  EXPECT_TRUE(copies[0].starts_with("notes.conflict-")) << copies[0];
  // Neither edit is lost: one stays as the file, the other is kept beside it.
  std::set<std::string> kept{*b().read("notes.txt"), *b().read(copies[0])};
  EXPECT_EQ(kept, (std::set<std::string>{"A 的改动\n", "B 的改动\n"}));
  // The copy itself never travels; the file settles on one version everywhere.
  a().sync();
  EXPECT_TRUE(a().files_with(".conflict-").empty());
  EXPECT_EQ(a().read("notes.txt"), b().read("notes.txt"));
}

TEST_P(Rounds, DeletingMostFilesHaltsUntilConfirmed) {
  join_both();
  for (int i = 0; i < 30; ++i) a().write("notes/n" + std::to_string(i) + ".txt", "第 " + std::to_string(i) + " 条\n");
  a().sync();
  b().sync();
  ASSERT_EQ(b().files_with("notes/").size(), 30u);
  for (int i = 0; i < 25; ++i) a().remove("notes/n" + std::to_string(i) + ".txt");

  Json halted = a().sync();
  const std::string text = "本机有 25/30 个文件看似被删除，为防误删已暂停。确认无误请点「继续同步」";
  EXPECT_EQ(halted["phase"], "halted") << a().core().log();
  EXPECT_EQ(halted["last_error"], text);
  EXPECT_EQ(last_round(halted)["error"], text);
  b().sync();
  EXPECT_EQ(b().files_with("notes/").size(), 30u);  // nothing was deleted anywhere

  const std::uint64_t before = a().status().value("round", 0ull);
  EXPECT_EQ(a().ok("confirm_mass_delete")["queued"], true);
  // The confirmed round runs by itself.
  for (int i = 0; i < 6000 && a().status().value("round", 0ull) <= before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  while (a().status().value("phase", "") == "syncing") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(a().status()["phase"], "idle") << a().core().log();
  EXPECT_EQ(a().run("confirm_mass_delete"), "当前没有等待确认的大批量删除");
  b().sync();
  EXPECT_EQ(b().files_with("notes/").size(), 5u);
  EXPECT_EQ(b().read("notes/n29.txt"), "第 29 条\n");
}

TEST_P(Rounds, AResetLibraryStopsTheOtherDevice) {
  join_both();
  a().write("notes.txt", "x\n");
  a().sync();
  b().sync();
  a().ok("reset_remote", {{"confirm", true}});
  Json done = b().sync();
  EXPECT_EQ(done["phase"], "halted") << b().core().log();
  EXPECT_EQ(done["last_error"], "同步密钥不对");
  EXPECT_EQ(done.value("joined", false), false);
  EXPECT_EQ(b().read("notes.txt"), "x\n");
  // The halt holds automatic rounds back; a manual one meets the same key.
  EXPECT_EQ(b().sync()["last_error"], "同步密钥不对");
}

TEST_P(Rounds, AServiceKilledInTheMiddleOfARoundLosesNothing) {
  join_both();
  b().write("emoji/extra.txt", "😀\n");
  b().sync();
  a().write("mine.txt", "本机新写的\n");
  const pid_t pid = a().core().pid();
  // After the round wrote B's file into A's folder and before it uploads A's own.
  a().on_reload([pid] { ::kill(pid, SIGKILL); });
  a().core().send_command(99, "sync_now", nullptr);
  ASSERT_TRUE(a().core().wait_exit(std::chrono::seconds(120)));
  EXPECT_EQ(a().read("emoji/extra.txt"), "😀\n");

  a().restart();
  Json done = a().sync();
  EXPECT_EQ(done["phase"], "idle") << a().core().log();
  EXPECT_EQ(a().read("mine.txt"), "本机新写的\n");
  EXPECT_EQ(a().read("emoji/extra.txt"), "😀\n");
  EXPECT_TRUE(a().files_with(".conflict-").empty());
  b().sync();
  EXPECT_EQ(b().read("mine.txt"), "本机新写的\n");
  EXPECT_EQ(b().read("emoji/extra.txt"), "😀\n");
}

// A store server of its own, which the test stops and starts again over the same files.
struct OwnStore {
  test_servers::Started server;
  StoreAccess access;
  std::function<test_servers::Started()> relaunch;
};

OwnStore own_store(StoreKind kind) {
  OwnStore own;
  if (kind == StoreKind::Webdav) {
    own.server = test_servers::start_apache_webdav(kCreds);
    if (!own.server) return own;
    const fs::path dir = (*own.server)->dir();
    const int port = (*own.server)->port();
    own.access = {Json{{"type", "webdav"},
                       {"url", "http://127.0.0.1:" + std::to_string(port) + "/dav/lib"},
                       {"user", kCreds.user}},
                  kCreds.password};
    own.relaunch = [dir, port] {
      fs::remove(dir / "run/httpd.pid");  // the old process's
      return test_servers::launch({"/usr/sbin/apache2", "-f", (dir / "httpd.conf").string(), "-DFOREGROUND"}, dir,
                                  port);
    };
    return own;
  }
  own.server = test_servers::start_s3(kS3Keys);
  if (!own.server) return own;
  const fs::path dir = (*own.server)->dir();
  const int port = (*own.server)->port();
  own.access = {Json{{"type", "s3"},
                     {"endpoint", "http://127.0.0.1:" + std::to_string(port)},
                     {"region", "us-east-1"},
                     {"bucket", kS3Keys.bucket},
                     {"prefix", "lib"},
                     {"access_key_id", kS3Keys.access_key_id},
                     {"path_style", true}},
                kS3Keys.secret_access_key};
  own.relaunch = [dir, port] {
    const char* source = std::getenv("DREL_SOURCE_DIR");
    const fs::path script = fs::path(source ? source : ".") / "tests/harness/node/s3_verifying_server.js";
    return test_servers::launch(
        {"node", "--openssl-legacy-provider", script.string(), std::to_string(port), (dir / "data").string(),
         kS3Keys.bucket},
        dir, port, 20000,
        {"DREL_S3_ACCESS_KEY_ID=" + kS3Keys.access_key_id, "DREL_S3_SECRET_ACCESS_KEY=" + kS3Keys.secret_access_key,
         "DREL_S3_PASS_HEADER_AUTH=0"});
  };
  return own;
}

class StoreOutage : public ::testing::TestWithParam<StoreKind> {};

// The store goes away in the middle of a round (after it published, while it writes the
// folder) and stays away for three more: each failure waits longer (30 s, 60 s, 120 s), and
// once the store is back one round finishes the work.
TEST_P(StoreOutage, BacksOffThenFinishesWithNothingLost) {
  OwnStore own = own_store(GetParam());
  if (!own.server) GTEST_SKIP() << own.server.error();
  const fs::path dir = (*own.server)->dir();
  const fs::path saved = fs::path(dir.string() + "-saved");
  const StoreAccess& store = own.access;
  SyncDevice a(store, "pc-a");
  SyncDevice b(store, "pc-b");
  a.ok("set_secret", {{"password", store.password}});
  a.ok("test_connection", {{"create_base", true}});
  const std::string key = a.ok("create_key")["key"];
  b.ok("set_secret", {{"password", store.password}});
  b.ok("import_key", {{"key", key}});
  b.ok("confirm_identity");

  b.write("emoji/extra.txt", "😀\n");
  b.sync();
  a.write("mine.txt", "本机新写的\n");
  // A round publishes before it writes the folder: the store goes while B's file is written
  // into A's folder, after A's own file went up.
  a.on_reload([&] {
    // Keeping owners and modes: the server may run as another user than the test.
    EXPECT_TRUE(test_servers::run_quietly("cp -a '" + dir.string() + "' '" + saved.string() + "'"));
    (*own.server)->stop();
  });

  a.sync();
  EXPECT_EQ(a.read("emoji/extra.txt"), "😀\n");
  a.write("later.txt", "停机时写的\n");

  const std::vector<std::uint64_t> waits = {30, 60, 120};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const std::uint64_t before = unix_now();
    Json failed = a.sync();
    const std::uint64_t after = unix_now();
    EXPECT_EQ(failed["phase"], "error") << a.core().log();
    EXPECT_TRUE(failed["last_error"].get<std::string>().starts_with("网络不可达或服务暂时不可用，稍后自动重试"))
        << failed.dump();
    Json retry = a.state()["retry"];
    EXPECT_EQ(retry["failures"], i + 1);
    EXPECT_GE(retry["next_at"].get<std::uint64_t>(), before + waits[i]) << i;
    EXPECT_LE(retry["next_at"].get<std::uint64_t>(), after + waits[i]) << i;
  }
  EXPECT_EQ(a.read("emoji/extra.txt"), "😀\n");

  // The store comes back with everything it held.
  fs::remove_all(dir);
  ASSERT_TRUE(test_servers::run_quietly("cp -a '" + saved.string() + "' '" + dir.string() + "'"));
  fs::remove_all(saved);
  auto back = own.relaunch();
  ASSERT_TRUE(back) << back.error();
  Json done = a.sync();
  EXPECT_EQ(done["phase"], "idle") << a.core().log();
  EXPECT_EQ(a.state()["retry"]["failures"], 0);
  EXPECT_EQ(a.read("mine.txt"), "本机新写的\n");
  EXPECT_EQ(a.read("later.txt"), "停机时写的\n");
  b.sync();
  EXPECT_EQ(b.read("mine.txt"), "本机新写的\n");
  EXPECT_EQ(b.read("later.txt"), "停机时写的\n");
  EXPECT_EQ(b.read("emoji/extra.txt"), "😀\n");
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreOutage, ::testing::Values(StoreKind::Webdav, StoreKind::S3),
                         [](const auto& info) { return info.param == StoreKind::Webdav ? "Webdav" : "S3"; });

INSTANTIATE_TEST_SUITE_P(Stores, Rounds, ::testing::Values(StoreKind::Webdav, StoreKind::S3),
                         [](const auto& info) { return info.param == StoreKind::Webdav ? "Webdav" : "S3"; });

}  // namespace
}  // namespace drel::test
