// Learning tables kept in step by real service processes sharing one library on loopback
// WebDAV, each driven by a fake core that reports its edit sessions: rows and increments reach
// every device, removals and lowered weights win, quiet rounds touch nothing, a table write
// that fails halfway is settled at the next round without counting twice, and tables the core
// holds open or will not hand over are left alone.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drel-sync/keys/store_keys.h"
#include "drel-sync/learn/learn_table.h"
#include "drel-sync/net/http_agent.h"
#include "drel-sync/net/webdav_backend.h"
#include "drel-sync/net/webdav_url.h"
#include "learn_store.h"
#include "servers/servers.h"
#include "sync_device.h"

namespace drel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempHead = "---\ncolumns: [code, text, weight, count, created_at]\n...\n";

std::string table_path(std::string_view group) {
  auto table = sync::group_table_file(group);
  return "data/" + (table ? table->relative_path : std::string(group));
}

// A freq table of "code text" rows with their counts.
std::string freq_table(const std::map<std::string, int>& rows) {
  std::string text(kFreqHead);
  for (const auto& [code_text, count] : rows) {
    const auto space = code_text.find(' ');
    text += code_text.substr(0, space) + "\t" + code_text.substr(space + 1) + "\t" + std::to_string(count) + "\t1\n";
  }
  return text;
}

using Rows = std::map<std::string, std::string>;

// "code\ttext" -> count, then "|" and each extra value, as the device's table holds them.
Rows rows_of(const SyncDevice& device, std::string_view group) {
  auto text = device.read(table_path(group));
  if (!text) return {};
  auto table = sync::parse_learn_table(sync::group_table_file(group)->kind, *text);
  if (!table) return {{"<unparsable>", *text}};
  Rows out;
  for (const auto& [id, row] : table->rows) {
    std::string value = std::to_string(row.count);
    for (const auto& extra : row.extras) value += "|" + extra;
    out[row.key + "\t" + row.text] = value;
  }
  return out;
}

// What tells a rewrite apart even when it wrote the same bytes: the file's identity and time.
struct FileMark {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::string bytes;
  bool operator==(const FileMark&) const = default;
};

FileMark mark_of(SyncDevice& device, std::string_view group) {
  const fs::path path = device.core().user_dir() / table_path(group);
  struct stat st {};
  FileMark mark;
  if (::stat(path.c_str(), &st) == 0) {
    mark.inode = st.st_ino;
    mark.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  mark.bytes = device.read(table_path(group)).value_or("");
  return mark;
}

// Sets or clears the immutable attribute, which even a privileged process cannot write past:
// the service then fails to put that one table in place. False where the file system or the
// process cannot set it.
bool set_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

struct ImmutableFile {
  explicit ImmutableFile(fs::path p) : path(std::move(p)), held(set_immutable(path, true)) {}
  ~ImmutableFile() { release(); }
  void release() {
    if (held) held = !set_immutable(path, false);
  }
  fs::path path;
  bool held;
};

std::size_t log_count(SyncDevice& device, std::string_view needle) {
  const std::string log = device.core().log();
  std::size_t n = 0;
  for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++n;
  return n;
}

// The core's requests of one method for one table path, from request number `from` on.
std::size_t count_requests(FakeCore& core, std::string_view method, std::string_view path, std::size_t from = 0) {
  const auto all = core.requests();
  std::size_t n = 0;
  for (std::size_t i = from; i < all.size(); ++i) {
    const Json& r = all[i];
    if (r.value("method", "") != method) continue;
    const Json params = r.value("params", Json::object());
    if (params.is_object() && params.value("path", "") == path) ++n;
  }
  return n;
}

class LearnService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!apache()) GTEST_SKIP() << apache().error();
    url_ = "http://127.0.0.1:" + std::to_string((*apache())->port()) + "/dav/" + fresh_name("learn-");
    store_ = {Json{{"type", "webdav"}, {"url", url_}, {"user", kCreds.user}}, kCreds.password};
  }

  // The first device creates the library; the others import its key and confirm who they are.
  void join(std::size_t count) {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) {
      devices_.push_back(std::make_unique<SyncDevice>(store_, std::string("pc-") + static_cast<char>('a' + i)));
      SyncDevice& d = *devices_.back();
      d.ok("set_secret", {{"password", store_.password}});
      if (i == 0) {
        ASSERT_EQ(d.ok("test_connection", {{"create_base", true}})["ok"], true);
        key = d.ok("create_key")["key"];
      } else {
        d.ok("import_key", {{"key", key}});
        d.ok("confirm_identity");
      }
    }
  }

  SyncDevice& dev(std::size_t i) { return *devices_.at(i); }

  // A has published a row; B has a table of its own that it has not synced yet.
  void a_published_and_b_holds_its_own() {
    join(2);
    dev(0).write(table_path("pinyin/freq"), freq_table({{"ni 你", 3}}));
    dev(0).sync();
    dev(1).write(table_path("pinyin/freq"), freq_table({{"hao 好", 1}}));
  }

  void expect_both_merged_once_the_core_lets_go() {
    dev(1).sync();
    dev(0).sync();
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(rows_of(dev(i), "pinyin/freq"), (Rows{{"hao\t好", "1|1"}, {"ni\t你", "3|1"}})) << i;
    }
  }

  // Manual rounds always include the learning data; two passes let each device see the
  // others' newest lanes.
  void settle() {
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& d : devices_) d->sync();
    }
  }

  // Every object of the library's learning lanes.
  std::set<std::string> learn_keys() {
    sync::AgentOptions options{false, false, sync::url_host(url_), nullptr, {}};
    sync::WebdavBackend backend(
        sync::WebdavConfig{url_, kCreds.user, kCreds.password, sync::build_http_agent(options)});
    auto listed = backend.list(sync::learn_prefix());
    std::set<std::string> keys;
    if (!listed) {
      ADD_FAILURE() << sync::log_text(listed.error());
      return keys;
    }
    for (const auto& entry : *listed) keys.insert(entry.key);
    return keys;
  }

  std::string url_;
  StoreAccess store_;
  std::vector<std::unique_ptr<SyncDevice>> devices_;
};

TEST_F(LearnService, RowsAndIncrementsReachEveryDeviceAndQuietRoundsTouchNothing) {
  join(3);
  // B and C have the schema's folder but no table yet; the table comes from A's lane.
  dev(0).write(table_path("pinyin/freq"), freq_table({{"ni 你", 3}}));
  dev(1).write("data/pinyin/.keep", "");
  dev(2).write("data/pinyin/.keep", "");
  settle();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows_of(dev(i), "pinyin/freq"), (Rows{{"ni\t你", "3|1"}})) << i;

  dev(0).write(table_path("pinyin/freq"), freq_table({{"ni 你", 5}}));                 // +2 on A
  dev(1).write(table_path("pinyin/freq"), freq_table({{"ni 你", 4}, {"hao 好", 2}}));  // +1 and a new row on B
  settle();
  const Rows agreed{{"hao\t好", "2|1"}, {"ni\t你", "6|1"}};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows_of(dev(i), "pinyin/freq"), agreed) << dev(i).core().log();

  // Three quiet rounds: no table rewritten, nothing new in the store.
  std::vector<FileMark> before;
  for (std::size_t i = 0; i < 3; ++i) before.push_back(mark_of(dev(i), "pinyin/freq"));
  const std::set<std::string> keys = learn_keys();
  EXPECT_FALSE(keys.empty());
  for (int pass = 0; pass < 3; ++pass) {
    for (std::size_t i = 0; i < 3; ++i) dev(i).sync();
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(mark_of(dev(i), "pinyin/freq"), before[i]) << i;
  EXPECT_EQ(learn_keys(), keys);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(dev(i).core().log().find("学习数据同步失败"), std::string::npos) << i;
}

TEST_F(LearnService, ARemovalAndALoweredWeightWinEverywhere) {
  join(3);
  dev(0).write(table_path("pinyin/freq"), freq_table({{"ni 你", 3}, {"ta 他", 2}}));
  dev(0).write(table_path("pinyin/temp"), std::string(kTempHead) + "ni\t你\t10\t2\t100\n");
  dev(1).write("data/pinyin/.keep", "");
  dev(2).write("data/pinyin/.keep", "");
  settle();
  ASSERT_EQ(rows_of(dev(2), "pinyin/temp"), (Rows{{"ni\t你", "2|10|100"}}));

  // B removes a row; C lowers a weight that A still holds higher.
  dev(1).write(table_path("pinyin/freq"), freq_table({{"ni 你", 3}}));
  dev(2).write(table_path("pinyin/temp"), std::string(kTempHead) + "ni\t你\t3\t2\t100\n");
  settle();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows_of(dev(i), "pinyin/freq"), (Rows{{"ni\t你", "3|1"}})) << i;
    EXPECT_EQ(rows_of(dev(i), "pinyin/temp"), (Rows{{"ni\t你", "2|3|100"}})) << i;
  }
}

TEST_F(LearnService, ATableWriteFailingHalfwayIsSettledAtTheNextRoundWithoutCountingTwice) {
  join(2);
  const std::vector<std::string> groups = {"pinyin/freq", "wubi/freq", "zhuyin/freq"};
  for (const auto& g : groups) {
    dev(0).write(table_path(g), freq_table({{"ni 你", 2}}));
    dev(1).write("data/" + g.substr(0, g.find('/')) + "/.keep", "");
  }
  settle();
  for (const auto& g : groups) ASSERT_EQ(rows_of(dev(1), g), (Rows{{"ni\t你", "2|1"}})) << g;
  for (const auto& g : groups) dev(0).write(table_path(g), freq_table({{"ni 你", 5}}));
  dev(0).sync();

  // The second of B's three rewrites cannot be put in place.
  ImmutableFile stuck(dev(1).core().user_dir() / table_path("wubi/freq"));
  if (!stuck.held) GTEST_SKIP() << "the file system cannot hold a file unwritable here";
  dev(1).sync();
  ASSERT_TRUE(dev(1).core().wait_log("学习数据同步失败")) << dev(1).core().log();
  EXPECT_NE(dev(1).core().log().find("写入 "), std::string::npos) << dev(1).core().log();
  EXPECT_EQ(rows_of(dev(1), "pinyin/freq"), (Rows{{"ni\t你", "5|1"}}));
  EXPECT_EQ(rows_of(dev(1), "wubi/freq"), (Rows{{"ni\t你", "2|1"}}));
  EXPECT_EQ(rows_of(dev(1), "zhuyin/freq"), (Rows{{"ni\t你", "2|1"}}));
  stuck.release();

  dev(1).sync();
  EXPECT_TRUE(dev(1).core().wait_log("上次物化未写成，沿用已提交状态: wubi/freq、zhuyin/freq")) << dev(1).core().log();
  const auto failures_before = log_count(dev(1), "学习数据同步失败");
  settle();
  settle();
  EXPECT_EQ(log_count(dev(1), "学习数据同步失败"), failures_before) << dev(1).core().log();
  for (std::size_t i = 0; i < 2; ++i) {
    for (const auto& g : groups) EXPECT_EQ(rows_of(dev(i), g), (Rows{{"ni\t你", "5|1"}})) << i << " " << g;
  }
  // Later increments still add up once.
  dev(1).write(table_path("wubi/freq"), freq_table({{"ni 你", 6}}));
  settle();
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(rows_of(dev(i), "wubi/freq"), (Rows{{"ni\t你", "6|1"}})) << i;
}

TEST_F(LearnService, ATableTheCoreHoldsOpenIsLeftUntouched) {
  a_published_and_b_holds_its_own();
  const std::string path = "pinyin/freq.table.yaml";
  dev(1).core().answer("data.editSessions", [path](const Json&) {
    return Json{{"result", Json::array({Json{{"file", path}, {"since", 1}}})}};
  });
  const FileMark before = mark_of(dev(1), "pinyin/freq");
  dev(1).sync();
  EXPECT_TRUE(dev(1).core().wait_log("pinyin/freq 正在被编辑，本轮跳过该组学习数据")) << dev(1).core().log();
  EXPECT_EQ(mark_of(dev(1), "pinyin/freq"), before);
  EXPECT_EQ(count_requests(dev(1).core(), "data.beginEdit", path), 0u);

  dev(1).core().answer("data.editSessions", [](const Json&) { return Json{{"result", Json::array()}}; });
  expect_both_merged_once_the_core_lets_go();
}

// A refused edit has no session to end; one whose answer never came may have opened one, so
// it is ended all the same. Either way the table stays as it was until the core lets go.
TEST_F(LearnService, ARefusedOrUnansweredBeginEditSkipsTheTableButEndsWhatMayHaveBegun) {
  a_published_and_b_holds_its_own();
  const std::string path = "pinyin/freq.table.yaml";
  struct Case {
    std::string name;
    FakeCore::Responder begin;
    std::string logged;
    std::size_t ends;
  };
  const std::vector<Case> cases = {
      {"refused",
       [](const Json&) {
         return Json{{"error", "核心忙"}};
       },
       "核心忙", 0},
      {"never answered", [](const Json&) { return std::optional<Json>(); }, "等待核心回应超时", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev(1).core().answer("data.beginEdit", c.begin);
    const FileMark before = mark_of(dev(1), "pinyin/freq");
    const std::size_t from = dev(1).core().requests().size();
    dev(1).sync();
    EXPECT_TRUE(dev(1).core().wait_log("核心拒绝开始编辑 pinyin/freq.table.yaml，本轮跳过该组: " + c.logged))
        << dev(1).core().log();
    EXPECT_EQ(mark_of(dev(1), "pinyin/freq"), before);
    EXPECT_EQ(count_requests(dev(1).core(), "data.endEdit", path, from), c.ends);
  }

  dev(1).core().answer("data.beginEdit", [](const Json&) { return Json{{"result", Json::object()}}; });
  expect_both_merged_once_the_core_lets_go();
}

// An edit-session query that is never answered costs that round's learning data and nothing
// else; its answer arriving late is not taken for a later query's, and answers of odd shapes
// hold no table open.
TEST_F(LearnService, AnEditSessionQueryAnsweredLateOrInOddShapesCostsNoTable) {
  a_published_and_b_holds_its_own();
  const FileMark before = mark_of(dev(1), "pinyin/freq");

  dev(1).core().answer("data.editSessions", [](const Json&) { return std::optional<Json>(); });
  dev(1).sync();
  EXPECT_TRUE(dev(1).core().wait_log("查询编辑会话失败: 等待核心回应超时")) << dev(1).core().log();
  EXPECT_EQ(mark_of(dev(1), "pinyin/freq"), before);
  std::optional<Json> unanswered;
  for (const Json& r : dev(1).core().requests()) {
    if (r.value("method", "") == "data.editSessions") unanswered = r;
  }
  ASSERT_TRUE(unanswered);

  // The late answer says the table is open; the next query gets an answer of an odd shape.
  const Json open_table = Json::array({Json{{"file", "pinyin/freq.table.yaml"}}});
  dev(1).core().send(Json{{"type", "reply"}, {"id", (*unanswered)["id"]}, {"result", open_table}});
  dev(1).core().answer("data.editSessions", [](const Json&) {
    return Json{{"result",
                 Json::array({"pinyin/freq.table.yaml", Json{{"file", 5}}, Json{{"path", "pinyin/freq.table.yaml"}}})}};
  });
  const std::size_t failures = log_count(dev(1), "学习数据同步失败");
  expect_both_merged_once_the_core_lets_go();
  EXPECT_EQ(log_count(dev(1), "学习数据同步失败"), failures) << dev(1).core().log();
  EXPECT_EQ(log_count(dev(1), "正在被编辑"), 0u);
}

}  // namespace
}  // namespace drel::test
