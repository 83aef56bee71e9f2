// Start-up, exit codes, the first status and the stop.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/fake_core.h"
#include "drel-sync-ipc/messages.h"

namespace drel::test {
namespace {

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, so a
// missing file and an empty one look alike to the caller.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

FakeCoreOptions with_env(std::map<std::string, std::string> env) {
  FakeCoreOptions options;
  options.env = std::move(env);
  return options;
}

TEST(SyncStartup, InputClosedBeforeAnyByteExitsZeroSilently) {
  FakeCore core;
  core.close_input();
  EXPECT_EQ(core.wait_exit(), 0);
  EXPECT_EQ(core.log(), "");
  EXPECT_TRUE(core.frames().empty());
}

TEST(SyncStartup, InputClosedInsideTheFirstLengthExitsZero) {
  FakeCore core;
  // The explicit size is needed because a plain C string would end at the first NUL and send
  // nothing. Two bytes are half of the four-byte length, so the input ends before a frame exists,
  // which counts as a quiet stop and not as a bad first frame.
  core.send_raw(std::string("\0\0", 2));
  core.close_input();
  EXPECT_EQ(core.wait_exit(), 0);
  EXPECT_EQ(core.log(), "");
}

TEST(SyncStartup, FirstFrameOtherThanHelloExitsTwo) {
  const Json firsts[] = {
      Json{{"type", "settings"}, {"enabled", true}},
      Json{{"type", "command"}, {"id", 1}, {"op", "sync_now"}},
      Json{{"type", "shutdown"}},
  };
  // The process exits on its first wrong frame, so each case needs a new core.
  for (const Json& first : firsts) {
    FakeCore core;
    core.send(first);
    EXPECT_EQ(core.wait_exit(), 2) << first.dump();
    EXPECT_EQ(core.log_texts(), std::vector<std::string>{"第一帧不是 Hello，退出"}) << core.log();
    EXPECT_TRUE(core.frames().empty());
  }
}

TEST(SyncStartup, UnreadableFirstFrameExitsTwo) {
  // Sizes are given because the bytes contain NULs. The first case announces 5 bytes and delivers
  // 5 that are cut-off JSON; the second is whole JSON without a type; the third announces
  // 0x00500001 = 5,242,881 bytes and sends none.
  for (std::string bytes : {std::string("\x00\x00\x00\x05{\"a\":", 9), std::string("\x00\x00\x00\x02{}", 6),
                            std::string("\x00\x50\x00\x01", 4)}) {
    FakeCore core;
    core.send_raw(bytes);
    core.close_input();
    EXPECT_EQ(core.wait_exit(), 2);
    EXPECT_EQ(core.log_texts(), std::vector<std::string>{"第一帧不是 Hello，退出"}) << core.log();
  }
}

TEST(SyncStartup, HelloStatusAndShutdown) {
  // The spaces and capitals show both derivations: the device name is only trimmed, while the id
  // is trimmed and lowercased. With no stored state the group starts as the id.
  FakeCore core(with_env({{"COMPUTERNAME", " DESKTOP-AB12 "}}));
  core.send_hello(Json::object(), "beta");
  auto status = core.next_of_type("status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["phase"], "not_configured");
  EXPECT_EQ((*status)["device"], "desktop-ab12");
  EXPECT_EQ((*status)["device_name"], "DESKTOP-AB12");
  EXPECT_EQ((*status)["same_id_default"], "restore");
  EXPECT_EQ((*status)["group"], "desktop-ab12");
  EXPECT_EQ((*status)["round"], 0);
  EXPECT_TRUE((*status)["last_round"].is_null());

  core.send_shutdown();
  EXPECT_EQ(core.wait_exit(), 0);
  auto texts = core.log_texts();
  // Two lines at least, so that the first and the last are different entries.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.front(), "启动（变体后缀 beta）");
  EXPECT_EQ(texts.back(), "同步进程退出");
  for (const auto& line : core.log_lines()) {
    // "YYYY-MM-DD HH:MM:SS UTC [sync] "
    ASSERT_GE(line.size(), 31u);
    // The timestamp fills columns 0 to 18 and the tag the next 12, hence the minimum of 31.
    EXPECT_EQ(line.substr(19, 12), " UTC [sync] ") << line;
  }
  // Read only after the exit, when nothing can still be writing it. The prefix check also fixes
  // the key order and the compact spacing.
  const std::string state = read_file(core.state_dir() / "state.json");
  EXPECT_TRUE(state.starts_with(R"({"device":"desktop-ab12","lamport":0,"gen_":0,)")) << state;
  EXPECT_NE(state.find(R"("id_source":"host")"), std::string::npos) << state;
}

TEST(SyncStartup, EndOfInputAfterHelloStopsInOrder) {
  FakeCore core(with_env({{"COMPUTERNAME", "LOCALHOST"}}));
  core.send_hello();
  auto status = core.next_of_type("status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["device"], "localhost");
  // This host name yields new_device where DESKTOP-AB12 above yields restore.
  EXPECT_EQ((*status)["same_id_default"], "new_device");
  // No shutdown frame is sent: once Hello has been taken, the end of input alone must lead to exit
  // code 0 and a saved state.
  core.close_input();
  EXPECT_EQ(core.wait_exit(), 0);
  EXPECT_EQ(core.log_texts().back(), "同步进程退出");
  EXPECT_TRUE(std::filesystem::exists(core.state_dir() / "state.json"));
}

TEST(SyncStartup, ExistingStateKeepsItsDeviceId) {
  FakeCore core(with_env({{"COMPUTERNAME", "OTHER"}}));
  // Must be in place before Hello. The temporary stream closes at the end of the statement, so the
  // text is on disk by then.
  std::ofstream(core.state_dir() / "state.json") << R"({"device":"kept-id","group":"g1","id_source":"name"})";
  core.send_hello();
  auto status = core.next_of_type("status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["device"], "kept-id");
  EXPECT_EQ((*status)["group"], "g1");
  core.send_shutdown();
  EXPECT_EQ(core.wait_exit(), 0);
}

TEST(SyncStartup, UnreadableStateIsNeverOverwritten) {
  FakeCore core;
  // A directory under the file's name makes reading fail whatever the permissions are.
  std::filesystem::create_directories(core.state_dir() / "state.json");
  core.send_hello();
  ASSERT_TRUE(core.next_of_type("status"));
  core.send_shutdown();
  EXPECT_EQ(core.wait_exit(), 0);
  auto texts = core.log_texts();
  auto read_failed = std::find_if(texts.begin(), texts.end(),
                                  [](const std::string& t) { return t.starts_with("读取同步状态失败: "); });
  ASSERT_NE(read_failed, texts.end()) << core.log();
  // Guards the dereference below, which expects the notice directly after the read error.
  ASSERT_NE(read_failed + 1, texts.end());
  EXPECT_EQ(*(read_failed + 1), "同步状态文件无法读取，本次运行不写入同步状态");
  EXPECT_TRUE(std::filesystem::is_directory(core.state_dir() / "state.json"));
  // One entry means that no temporary file or renamed copy was left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(core.state_dir()), {}), 1);
}

TEST(SyncStartup, CorruptStateIsSetAside) {
  FakeCore core;
  std::ofstream(core.state_dir() / "state.json") << "{not json";
  core.send_hello();
  ASSERT_TRUE(core.next_of_type("status"));
  core.send_shutdown();
  EXPECT_EQ(core.wait_exit(), 0);
  auto texts = core.log_texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "同步状态文件损坏，已改名留档并重建"), texts.end()) << core.log();
  // The damaged text survives byte for byte under the new name, while a fresh state takes the old
  // one.
  EXPECT_EQ(read_file(core.state_dir() / "state.json.bad"), "{not json");
  EXPECT_TRUE(std::filesystem::exists(core.state_dir() / "state.json"));
}

TEST(SyncStartup, ServiceUrlFromTheEnvironment) {
  struct Case {
    const char* value;
    bool warns;
  } cases[] = {
      {"https://sync.example.com//", false},
      {"http://127.0.0.1:8080", false},
      {"   ", false},
      {"http://sync.example.com", true},
      {"ftp://sync.example.com", true},
      {"https://user:pw@sync.example.com", true},
  };
  for (const auto& c : cases) {
    FakeCore core(with_env({{"DREL_SYNC_API", c.value}}));
    core.send_hello();
    ASSERT_TRUE(core.next_of_type("status"));
    core.send_shutdown();
    ASSERT_EQ(core.wait_exit(), 0);
    // Searched in the raw log after the exit, when it is complete. The closing newline in the
    // pattern proves that the rejected value is not appended to the message.
    const bool warned =
        core.log().find("[drel-sync] 忽略 DREL_SYNC_API：只接受 https 或本机回环的 http\n") != std::string::npos;
    EXPECT_EQ(warned, c.warns) << c.value << "\n" << core.log();
  }
}

}  // namespace
}  // namespace drel::test
