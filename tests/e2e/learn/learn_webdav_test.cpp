// Two devices sharing learning data through a real WebDAV server: one publishes its lane,
// the other mirrors it; stored objects open only with the library's files subkey, and no
// table text or word ever reaches the server in the clear.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-sync/learn/stats_months.h"
#include "drel-sync/net/http_agent.h"
#include "drel-sync/net/webdav_backend.h"
#include "drel-sync/net/webdav_url.h"
#include "servers.h"

namespace drel::sync {
namespace {

namespace fs = std::filesystem;

const SecretKey kFiles = derive_subkey(SecretKey::from(utils::Bytes(32, 0x42)).value(), SubkeyPurpose::Files);

std::unique_ptr<StorageBackend> webdav_store(int port) {
  test_servers::Credentials creds;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/dav/learn-" + std::to_string(::getpid());
  AgentOptions options{false, false, url_host(url), nullptr, {}};
  auto backend =
      std::make_unique<WebdavBackend>(WebdavConfig{url, creds.user, creds.password, build_http_agent(options)});
  auto created = backend->create_storage_dir();
  EXPECT_TRUE(created) << (created ? "" : log_text(created.error()));
  return backend;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(LearnOverWebdav, PublishMirrorReclaimAndDelete) {
  auto server = test_servers::start_apache_webdav({});
  if (!server) GTEST_SKIP() << server.error();
  auto store = webdav_store((*server)->port());
  ASSERT_TRUE(store);
  const fs::path root = fs::temp_directory_path() / ("drel-learn-webdav-" + std::to_string(::getpid()));
  fs::remove_all(root);

  const std::string base = "#drel-learn 1 freq epoch=0\n+\tnihao\t你好\t0\t3\t1700000000\n";
  std::map<std::string, utils::Bytes> lane = {{"pinyin/freq.base", utils::to_bytes(base)},
                                              {"stats/2024-05.toml", utils::to_bytes("keystrokes = 4200\n")}};
  auto first = publish_lane_index(*store, kFiles, "laptop", "owner-laptop", std::nullopt, lane, {});
  ASSERT_TRUE(first) << log_text(first.error());
  lane["pinyin/freq.delta"] = utils::to_bytes("#drel-learn 1 freq epoch=0\n-\tzaijian\t再见\t5:laptop\n");
  auto second = publish_lane_index(*store, kFiles, "laptop", "owner-laptop", *first, lane, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->gen, 2u);

  // Another installation under the same id is refused.
  auto intruder = publish_lane_index(*store, kFiles, "laptop", "someone-else", std::nullopt, lane, {});
  ASSERT_FALSE(intruder);
  EXPECT_EQ(intruder.error(), SyncError::local("设备号 laptop 在学习通道下已有别处的数据，不能从头发布"));

  // Every stored object opens with the project's primitives, and none holds readable text.
  auto listed = store->list(learn_prefix());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 5u);  // two index generations and three objects
  for (const ObjectEntry& entry : *listed) {
    auto bytes = store->get(entry.key);
    ASSERT_TRUE(bytes && *bytes);
    for (std::string_view word : {"你好", "nihao", "zaijian", "drel-learn", "keystrokes", "pinyin", "owner-laptop"}) {
      EXPECT_EQ(utils::as_text(**bytes).find(word), std::string_view::npos) << entry.key;
      EXPECT_EQ(entry.key.find(word), std::string::npos) << entry.key;
    }
    if (auto parsed = split_learn_key(entry.key)) {
      EXPECT_TRUE(read_learn_index(kFiles, parsed->device, parsed->gen, **bytes));
    } else {
      const std::string name = entry.key.substr(entry.key.rfind('/') + 1);
      EXPECT_TRUE(open_object(kFiles, learn_object_aad(name), **bytes)) << entry.key;
    }
  }

  // The desktop mirrors the laptop's lane.
  LearnContext desktop;
  desktop.state_dir = root / "state";
  desktop.userdata_dir = root / "user";
  desktop.device_id = "desktop";
  desktop.library = "webdav\nlib\nCHECK";
  LearnState state;
  std::vector<std::string> warnings;
  auto keys = list_learn_keys(*store);
  ASSERT_TRUE(keys);
  EXPECT_EQ(learn_lanes_from_listing(*keys), std::set<std::string>{"laptop"});
  ASSERT_TRUE(refresh_peer_mirrors(desktop, *store, kFiles, state, *keys, warnings));
  EXPECT_TRUE(warnings.empty());
  const fs::path mirror = peer_mirror_dir(learn_state_dir(desktop.state_dir, desktop.library), "laptop", 2);
  EXPECT_EQ(read_file(mirror / "pinyin" / "freq.base"), base);
  EXPECT_EQ(write_peer_stats(desktop, state, warnings), 1u);
  EXPECT_EQ(read_file(desktop.userdata_dir / "data/stats/devices/laptop/2024-05.toml"), "keystrokes = 4200\n");

  // Reclaim keeps what the indexes name (the server's times are fresh), then the lane goes.
  std::vector<Index> indexes = {*second};
  auto reclaimed =
      reclaim_lane_objects(*store, kFiles, "laptop", indexes, static_cast<std::uint64_t>(::time(nullptr)) + 30 * 86400);
  ASSERT_TRUE(reclaimed);
  EXPECT_EQ(*reclaimed, 0u);
  auto deleted = delete_learn_lane(*store, "laptop");
  ASSERT_TRUE(deleted) << log_text(deleted.error());
  EXPECT_EQ(*deleted, 5u);

  // The laptop left the store and has no device folder: the desktop forgets it.
  keys = list_learn_keys(*store);
  ASSERT_TRUE(keys);
  ASSERT_TRUE(refresh_peer_mirrors(desktop, *store, kFiles, state, *keys, warnings));
  EXPECT_TRUE(state.peer_seen.empty());
  EXPECT_FALSE(fs::exists(mirror));
  EXPECT_EQ(write_peer_stats(desktop, state, warnings), 0u);
  EXPECT_FALSE(fs::exists(desktop.userdata_dir / "data/stats/devices/laptop"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace drel::sync
