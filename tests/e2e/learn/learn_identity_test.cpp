// Learning data across changes of a device's standing in the library, driven through the
// service's frames on loopback Apache WebDAV: a device that lost its learning state claims
// its own lane back, a new key on the same store is rejoined counting only growth, a
// renamed or claimed device id carries the lane along, and a purged device's lane goes. In
// every case each device's tables must end with the sum of what the devices learned, never
// with a count taken twice.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "drel-sync/learn/lane.h"
#include "drel-sync/learn/learn_table.h"
#include "drel-sync/net/http_agent.h"
#include "drel-sync/net/webdav_backend.h"
#include "drel-sync/net/webdav_url.h"
#include "learn_store.h"
#include "servers.h"
#include "sync_device.h"

namespace drel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFreqTable = "data/pinyin/freq.table.yaml";

// A freq table as the core writes it, from "code text" -> count.
std::string freq_table(const std::map<std::string, std::uint64_t>& rows) {
  std::string text(kFreqHead);
  for (const auto& [code_text, count] : rows) {
    const auto space = code_text.find(' ');
    text += code_text.substr(0, space) + "\t" + code_text.substr(space + 1) + "\t" + std::to_string(count) + "\t1\n";
  }
  return text;
}

class LearnIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!apache()) GTEST_SKIP() << apache().error();
    url_ = "http://127.0.0.1:" + std::to_string((*apache())->port()) + "/dav/" + fresh_name("learn-id-");
    store_ = {Json{{"type", "webdav"}, {"url", url_}, {"user", kCreds.user}}, kCreds.password};
  }

  // A device of the library; its input method has a pinyin schema folder for learning tables.
  std::unique_ptr<SyncDevice> device(const std::string& name) {
    auto d = std::make_unique<SyncDevice>(store_, name);
    fs::create_directories(d->core().user_dir() / "data" / "pinyin");
    // Claimed typing statistics replace the local months through the core.
    d->core().answer("stats.replaceMonths", [](const Json&) { return Json{{"result", Json::object()}}; });
    d->ok("set_secret", {{"password", store_.password}});
    return d;
  }

  // The first device creates the library; the others import its key and confirm who they are.
  std::string create_library(SyncDevice& first) {
    EXPECT_EQ(first.ok("test_connection", {{"create_base", true}})["ok"], true);
    return first.ok("create_key")["key"];
  }
  void join(SyncDevice& d, const std::string& key) {
    d.ok("import_key", {{"key", key}});
    d.ok("confirm_identity");
  }

  // The count of the row "ni 你" in the device's freq table; none without the row.
  static std::optional<std::uint64_t> ni_count(const SyncDevice& d) {
    auto text = d.read(std::string(kFreqTable));
    if (!text) return std::nullopt;
    auto table = sync::parse_learn_table(sync::LearnKind::Freq, *text);
    EXPECT_TRUE(table) << *text;
    if (!table) return std::nullopt;
    auto row = table->rows.find(sync::RowKey{"ni", "你"});
    if (row == table->rows.end()) return std::nullopt;
    return row->second.count;
  }
  static void learn(SyncDevice& d, std::uint64_t count) {
    d.write(std::string(kFreqTable), freq_table({{"ni 你", count}}));
  }
  // A learning round on `d` that must succeed.
  static void sync_ok(SyncDevice& d) {
    Json done = d.sync();
    EXPECT_EQ(done.value("phase", ""), "idle") << d.core().log();
    EXPECT_FALSE(d.core().log().find("学习数据同步失败") != std::string::npos) << d.core().log();
  }
  // One round on each, in this order.
  static void rounds(std::initializer_list<SyncDevice*> devices) {
    for (SyncDevice* d : devices) sync_ok(*d);
  }

  // pc-a creates the library, pc-b joins it.
  void start_pair() {
    a_ = device("pc-a");
    b_ = device("pc-b");
    key_ = create_library(*a_);
    join(*b_, key_);
  }
  // ... where A learned 3 uses of "ni 你" and B 2 more on top, each published in its lane.
  void start_pair_with_both_lanes() {
    start_pair();
    learn(*a_, 3);
    rounds({a_.get(), b_.get()});
    learn(*b_, 5);
    rounds({b_.get(), a_.get()});
    EXPECT_EQ(ni_count(*a_), 5u);
  }

  // The device ids that own a learning lane in the store.
  std::set<std::string> lanes() {
    sync::AgentOptions options{false, false, sync::url_host(url_), nullptr, {}};
    sync::WebdavBackend store(sync::WebdavConfig{url_, kCreds.user, kCreds.password, sync::build_http_agent(options)});
    auto listed = sync::list_learn_lanes(store);
    EXPECT_TRUE(listed);
    return listed ? *listed : std::set<std::string>{};
  }

  std::string url_;
  StoreAccess store_;
  std::unique_ptr<SyncDevice> a_, b_;
  std::string key_;
};

TEST_F(LearnIdentity, ADeviceThatLostItsStateClaimsItsOwnLaneWithoutCountingTwice) {
  start_pair();
  SyncDevice &a = *a_, &b = *b_;
  learn(a, 3);
  rounds({&a, &b});
  ASSERT_EQ(ni_count(b), 3u) << b.core().log();
  EXPECT_EQ(lanes(), std::set<std::string>{"pc-a"});

  fs::remove_all(a.core().state_dir() / "learn");
  rounds({&a, &b});
  EXPECT_TRUE(a.core().wait_log("学习数据私有状态不存在，按 Claim { dev: \"pc-a\", old_counted: false } 初始化"))
      << a.core().log();
  EXPECT_EQ(ni_count(a), 3u);
  EXPECT_EQ(ni_count(b), 3u);

  // What it learns afterwards still counts once.
  learn(a, 5);
  rounds({&a, &b, &a});
  EXPECT_EQ(ni_count(a), 5u);
  EXPECT_EQ(ni_count(b), 5u);
}

TEST_F(LearnIdentity, ANewKeyOnTheSameStoreIsRejoinedCountingOnlyGrowth) {
  start_pair();
  SyncDevice &a = *a_, &b = *b_;
  learn(a, 3);
  rounds({&a, &b});
  ASSERT_EQ(ni_count(b), 3u);

  // A resets the library under a new key; B learned one more use meanwhile.
  const std::string new_key = a.ok("reset_remote", {{"confirm", true}})["key"];
  learn(b, 4);
  join(b, new_key);
  rounds({&a, &b, &a});
  EXPECT_TRUE(b.core().wait_log("学习数据私有状态不存在，按 Rejoin 初始化")) << b.core().log();
  EXPECT_EQ(ni_count(a), 4u);  // A's 3 and B's growth of 1, not B's whole 4 again
  EXPECT_EQ(ni_count(b), 4u);
}

TEST_F(LearnIdentity, ARenamedDeviceTakesItsLaneAlongAndTheOldOneGoes) {
  start_pair();
  SyncDevice &a = *a_, &b = *b_;
  learn(a, 3);  // B learned nothing of its own yet, so only A has a lane
  rounds({&a, &b});
  ASSERT_EQ(ni_count(b), 3u);

  EXPECT_EQ(a.ok("rename_device", {{"id", "pc-a2"}})["device"], "pc-a2");
  EXPECT_EQ(lanes(), std::set<std::string>{"pc-a2"});
  rounds({&b, &a});
  EXPECT_EQ(ni_count(a), 3u);
  EXPECT_EQ(ni_count(b), 3u);

  learn(b, 5);
  rounds({&b, &a});
  EXPECT_EQ(ni_count(a), 5u);
  EXPECT_EQ(lanes(), (std::set<std::string>{"pc-a2", "pc-b"}));
}

TEST_F(LearnIdentity, AClaimedDeviceIdBringsItsLaneToTheNewInstallation) {
  start_pair_with_both_lanes();
  SyncDevice& a = *a_;
  b_.reset();  // B's installation is gone; a new one takes its place

  auto c = device("pc-c");
  c->ok("import_key", {{"key", key_}});
  EXPECT_EQ(c->ok("claim_device", {{"dev", "pc-b"}})["device"], "pc-b");
  rounds({c.get(), &a});
  EXPECT_EQ(ni_count(*c), 5u);
  EXPECT_EQ(ni_count(a), 5u);

  learn(*c, 6);
  rounds({c.get(), &a});
  EXPECT_EQ(ni_count(a), 6u);
  EXPECT_EQ(lanes(), (std::set<std::string>{"pc-a", "pc-b"}));
}

TEST_F(LearnIdentity, ADeviceWithALaneOfItsOwnClaimsAnotherWithoutCountingEitherTwice) {
  start_pair_with_both_lanes();
  SyncDevice& a = *a_;
  b_.reset();

  // A's own 3 stay counted under its former id; the claimed lane brings B's 2.
  EXPECT_EQ(a.ok("claim_device", {{"dev", "pc-b"}})["device"], "pc-b");
  bool months_replaced = false;
  for (const Json& request : a.core().requests())
    months_replaced |= request.value("method", "") == "stats.replaceMonths";
  EXPECT_TRUE(months_replaced);
  rounds({&a, &a});
  EXPECT_EQ(ni_count(a), 5u);
  learn(a, 6);
  rounds({&a, &a});
  EXPECT_EQ(ni_count(a), 6u);
}

TEST_F(LearnIdentity, PurgingARemovedDeviceDeletesItsLane) {
  start_pair();
  SyncDevice& a = *a_;
  learn(*b_, 2);
  rounds({b_.get(), &a});
  ASSERT_EQ(lanes(), std::set<std::string>{"pc-b"});
  b_.reset();

  a.ok("remove_device", {{"dev", "pc-b"}, {"confirm", true}});
  EXPECT_EQ(a.run("purge_device", {{"device", "pc-a"}}), "不能清除本机的学习数据");
  sync_ok(a);
  EXPECT_EQ(a.status().value("removed_with_data", Json::array()), Json::array({"pc-b"}));
  const Json purged = a.ok("purge_device", {{"device", "pc-b"}});
  EXPECT_GE(purged.value("removed", 0), 2);  // at least its index and one object
  EXPECT_TRUE(lanes().empty());
  sync_ok(a);
  EXPECT_FALSE(a.status().contains("removed_with_data"));
}

}  // namespace
}  // namespace drel::test
