// A service whose state folder is the user folder itself, through a whole life on loopback
// Apache WebDAV: set-up, rounds with their collection, a learning round, a damaged secrets
// file and the claim of another device's id, then realtime mode. The service's own files in
// that folder never reach the other device, every name left in the folder is either the
// user's or one the service declares as its own, and no round starts without a user change.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drel-sync/learn/learn_table.h"
#include "servers/servers.h"
#include "sync/local/own_state_files.h"
#include "sync_device.h"

namespace drel::test {
namespace {

namespace fs = std::filesystem;

const test_servers::Credentials kOwnCreds;

test_servers::Started& own_apache() {
  static test_servers::Started server = test_servers::start_apache_webdav(kOwnCreds);
  return server;
}

std::string freq_table_path() { return "data/" + sync::group_table_file("pinyin/freq")->relative_path; }

std::string freq_table(std::string_view rows) {
  return "---\nname: freq\ncolumns: [code, text, count, last_used]\n...\n" + std::string(rows);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The phase and round number of each status frame from frame number `from` on that shows a
// round after round number `round`, running or finished.
std::vector<Json> rounds_since(SyncDevice& device, std::size_t from, std::uint64_t round) {
  std::vector<Json> seen;
  const std::vector<Json> frames = device.core().frames();
  for (std::size_t i = from; i < frames.size(); ++i) {
    const Json& frame = frames[i];
    if (frame.value("type", "") != "status") continue;
    if (frame.value("phase", "") == "syncing" || frame.value("round", 0ull) > round) {
      seen.push_back(Json{{"phase", frame["phase"]}, {"round", frame["round"]}});
    }
  }
  return seen;
}

TEST(StateInUserFolder, TheServiceOwnFilesStayOutOfTheSyncAndTheWatch) {
  if (!own_apache()) GTEST_SKIP() << own_apache().error();
  const std::string url =
      "http://127.0.0.1:" + std::to_string((*own_apache())->port()) + "/dav/own-files-" + std::to_string(::getpid());
  const StoreAccess store{Json{{"type", "webdav"}, {"url", url}, {"user", kOwnCreds.user}}, kOwnCreds.password};
  // Every top-level name of what the test writes as the user, on either device.
  const std::set<std::string> user_names = {"notes", "default.custom.yaml", "data"};

  SyncDevice peer(store, "pc-p");
  peer.ok("set_secret", {{"password", store.password}});
  ASSERT_EQ(peer.ok("test_connection", {{"create_base", true}})["ok"], true);
  const std::string key = peer.ok("create_key")["key"];
  peer.write("notes/plan.txt", "周一\n");
  peer.write(freq_table_path(), freq_table("ni\t你\t3\t1\n"));
  peer.sync();

  // Set-up and rounds (each publishing round ends with a collection), the learning data
  // included: manual rounds take it along.
  SyncDevice own(store, "pc-s", StateFolder::UserFolder);
  own.write("default.custom.yaml", "patch:\n  menu/page_size: 7\n");
  own.ok("set_secret", {{"password", store.password}});
  own.ok("import_key", {{"key", key}});
  own.ok("confirm_identity");
  EXPECT_EQ(own.sync()["phase"], "idle") << own.core().log();
  EXPECT_EQ(own.read("notes/plan.txt"), "周一\n");
  own.write(freq_table_path(), freq_table("hao\t好\t1\t1\n"));
  own.sync();
  own.sync();
  EXPECT_TRUE(fs::is_directory(own.user_dir() / "learn")) << own.core().log();
  EXPECT_TRUE(fs::exists(own.user_dir() / "hashes.bin"));

  // A damaged secrets file is set aside by the next save; the key is given again.
  own.kill();
  std::ofstream(own.user_dir() / "secrets.bin", std::ios::binary | std::ios::trunc) << "DRS1 damaged on disk";
  own.restart();
  own.ok("set_secret", {{"password", store.password}});
  ASSERT_TRUE(fs::exists(own.user_dir() / "secrets.bin.bad")) << own.core().log();
  own.ok("import_key", {{"key", key}});

  // The peer moves to a new id; this device takes over the old one with its group.
  peer.ok("rename_device", {{"id", "laptop"}});
  EXPECT_EQ(own.ok("claim_device", {{"dev", "pc-p"}}), (Json{{"device", "pc-p"}, {"group", "pc-p"}, {"ok", true}}));
  EXPECT_EQ(own.sync()["phase"], "idle") << own.core().log();
  own.write("notes/own.txt", "本机\n");
  own.sync();
  peer.sync();
  EXPECT_EQ(peer.read("notes/own.txt"), "本机\n");

  // Realtime: one round after the settings change, one after a user edit, then none while
  // nothing changes, though each round rewrites the service's files in the folder.
  own.set_mode("realtime");
  own.wait_round(own.rounds_seen());
  own.write("notes/live.txt", "刚写的\n");
  const Json after_edit = own.wait_round(own.rounds_seen());
  EXPECT_EQ(after_edit["last_round"]["uploaded"], 1) << own.core().log();
  const std::size_t frames_before = own.core().frames().size();
  std::this_thread::sleep_for(std::chrono::seconds(13));  // past the 10 s after a change
  EXPECT_EQ(rounds_since(own, frames_before, own.rounds_seen()), std::vector<Json>())
      << "rounds without a user change; log:\n"
      << own.core().log();

  peer.sync();
  EXPECT_EQ(peer.read("notes/live.txt"), "刚写的\n");
  for (const std::string& name : names_in(peer.user_dir())) {
    EXPECT_TRUE(user_names.contains(name)) << "reached the other device: " << name;
  }
  for (const std::string& name : names_in(own.user_dir())) {
    EXPECT_TRUE(user_names.contains(name) || sync_service::is_own_state_entry(name)) << "undeclared: " << name;
  }
}

}  // namespace
}  // namespace drel::test
