// Bad input from every side: malformed core frames, hostile manifests, misbehaving
// extensions. Each gets its log or status text, and the host stays bounded.
#include <dirent.h>

#include <fstream>

#include <gtest/gtest.h>

#include "extension_host/protocol/msg_codec.h"
#include "fake_core.h"

namespace drel::ext_host::e2e {
namespace {

std::string header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

std::string framed(const std::string& body) { return header(static_cast<std::uint32_t>(body.size())) + body; }

const ExtensionStatus* entry(const Status& status, const std::string& id) {
  for (const auto& e : status.extensions)
    if (e.id == id) return &e;
  return nullptr;
}

struct CoreInput {
  const char* name;
  std::string bytes;
  std::string log_line;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CoreInput& c, std::ostream* os) { *os << c.name; }

class MalformedCoreFrames : public ::testing::TestWithParam<CoreInput> {};

TEST_P(MalformedCoreFrames, EndTheHostWithTheReadFailure) {
  FakeCore core;
  core.add_extension("ext", {});
  core.start();
  core.send(config({grant("ext", {})}));
  ASSERT_TRUE(core.wait_record("ext", [](const auto& r) { return r.size() >= 3; }));
  core.send_raw(GetParam().bytes);
  core.close_input();
  EXPECT_EQ(core.wait_exit(), 0);
  EXPECT_NE(core.log().find("[extension_host] " + GetParam().log_line + "\n"), std::string::npos) << core.log();
  // The running extension was stopped in order: its input closed and it ended by itself.
  EXPECT_TRUE(core.wait_record(
      "ext", [](const auto& r) { return r.back() == "eof"; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(
    Core, MalformedCoreFrames,
    ::testing::Values(CoreInput{"too_long", header(1'048'577) + "{}", "读核心消息失败，退出: 帧长 1048577 超过上限"},
                      CoreInput{"cut_body", header(10) + "{\"t\"", "读核心消息失败，退出: failed to fill whole buffer"},
                      CoreInput{"no_tag", framed("{}"), "读核心消息失败，退出: missing field `t`"},
                      CoreInput{"empty_body", header(0),
                                "读核心消息失败，退出: EOF while parsing a value at line 1 column 0"},
                      CoreInput{"bad_event", framed(R"({"t":"key","ts":-1} )"),
                                "读核心消息失败，退出: invalid value: integer `-1`, expected u64"},
                      CoreInput{"cut_length", std::string("\0\0\0", 3), "核心已关闭管道，退出"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoreFrames, UnknownTagsAndFramesAtTheLimitAreAccepted) {
  FakeCore core;
  core.start();
  std::string body = R"({"t":"Status","extensions":"junk"})";
  core.send_raw(header(static_cast<std::uint32_t>(body.size())) + body);
  std::string padded = R"({"t":"hello"})";
  padded.resize(kMaxFrameBody, ' ');
  core.send_raw(header(kMaxFrameBody) + padded);
  core.send(config({}));
  EXPECT_TRUE(core.wait_status([](const Status& s) { return s.extensions.empty(); }));
  core.send(Shutdown{});
  EXPECT_EQ(core.wait_exit(), 0);
  EXPECT_EQ(core.log().find("读核心消息失败"), std::string::npos);
}

TEST(HostileManifests, AreInvalidWithTheirReasonAndNeverStarted) {
  FakeCore core;
  core.add_extension("good", {});
  core.write_manifest("escape", "exe = \"../good/ext\"\n");
  core.write_manifest("absolute", "exe = \"/bin/sh\"\n");
  core.add_extension("linked", {});
  fs::remove(core.extensions_dir() / "linked" / "ext");
  fs::create_symlink("/bin/sh", core.extensions_dir() / "linked" / "ext");
  core.add_extension("badopt", {}, "[[option]]\nkey = \"n\"\ntype = \"number\"\ndefault = 150\nmin = 0\nmax = 100\n");
  core.write_manifest("garbled", "exe = [\n");
  fs::create_directories(core.extensions_dir() / "nomanifest");
  core.start();
  core.send(
      config({grant("good", {}), grant("escape", {}), grant("absolute", {}), grant("linked", {}), grant("badopt", {}),
              grant("garbled", {}), grant("nomanifest", {}), grant("../good", {}), grant(std::string(65, 'a'), {})}));
  auto status = core.wait_status([](const Status& s) { return s.extensions.size() == 9; });
  ASSERT_TRUE(status);
  auto error_of = [&](const std::string& id) {
    const auto* e = entry(*status, id);
    EXPECT_TRUE(e != nullptr) << id;
    if (e == nullptr) return std::string();
    EXPECT_EQ(e->state, id == "good" ? "starting" : "invalid") << id;
    return e->error.value_or("");
  };
  EXPECT_EQ(error_of("good"), "");
  EXPECT_EQ(error_of("escape"), "exe `../good/ext` 必须是扩展目录内的相对路径");
  EXPECT_EQ(error_of("absolute"), "exe `/bin/sh` 必须是扩展目录内的相对路径");
  EXPECT_EQ(error_of("linked"), "exe `ext` 不在扩展目录内或不是文件");
  EXPECT_EQ(error_of("badopt"), "选项 `n` 的默认值 150 不在 0~100 内");
  EXPECT_TRUE(error_of("garbled").starts_with("extension.toml 格式错误: TOML parse error at line 1"));
  EXPECT_EQ(error_of("nomanifest"), "读 extension.toml 失败: No such file or directory");
  EXPECT_EQ(error_of("../good"), "扩展 id `../good` 不合法");
  EXPECT_EQ(error_of(std::string(65, 'a')), "扩展 id `" + std::string(65, 'a') + "` 不合法");
  EXPECT_TRUE(core.wait_log("扩展 escape 无效: exe `../good/ext` 必须是扩展目录内的相对路径"));
  ASSERT_TRUE(core.wait_record("good", [](const auto& r) { return r.size() >= 3; }));
  // Only the good one ever ran.
  EXPECT_EQ(core.log_count("已启动"), 1u);
}

int thread_count(pid_t pid) {
  int n = 0;
  if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (auto* e = ::readdir(dir))
      if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

TEST(MisbehavingExtensions, AreLoggedAndLeaveTheHostBounded) {
  FakeCore core;
  core.add_extension("garbage", {"--garbage"});
  core.add_extension("oversized", {"--oversized"});
  core.add_extension("flood", {"--flood-hello", "5000"});
  core.add_extension("v2", {"--protocol", "2"});
  core.add_extension("manifestv", {}, "protocol = [3, 4]\n");
  core.add_extension("healthy", {"--want", "commit"});
  core.start();
  core.send(config({grant("garbage", {}), grant("oversized", {}), grant("flood", {}), grant("v2", {}),
                    grant("manifestv", {}), grant("healthy", {"commit"})}));
  EXPECT_TRUE(core.wait_log("扩展 garbage 发来坏帧，不再读取: syntax error at line 1"));
  EXPECT_TRUE(core.wait_log("扩展 oversized 发来坏帧，不再读取: 帧长 2000000 超过上限"));
  EXPECT_TRUE(core.wait_log("扩展 flood 反复发送 hello 且不读取，已忽略"));
  EXPECT_TRUE(core.wait_log("扩展 v2 不支持协议 v1: [2]"));
  EXPECT_TRUE(core.wait_log("扩展 manifestv 不支持协议 v1: [3, 4]"));
  ASSERT_TRUE(core.wait_record("v2", [](const auto& r) { return r.size() >= 3; }));  // welcomed all the same
  ASSERT_TRUE(core.wait_record("flood", [](const auto& r) { return r.size() >= 2 && r[1] == "flooded"; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(core.log_count("反复发送 hello"), 1u);
  // The broken links leave the processes running and the host answering.
  core.send(CommitEvent{1, 0, "", "still here", "", std::nullopt});
  EXPECT_TRUE(
      core.wait_record("healthy", [](const auto& r) { return r.back().find("still here") != std::string::npos; }));
  core.send(config({grant("garbage", {}), grant("oversized", {}), grant("flood", {}), grant("v2", {}),
                    grant("manifestv", {}), grant("healthy", {"commit"})}));
  auto status = core.wait_status([](const Status& s) {
    if (s.extensions.size() != 6) return false;
    for (const auto& e : s.extensions)
      if (e.state != "running") return false;
    return true;
  });
  EXPECT_TRUE(status);
  // Threads: main, supervise, the spawner, and a reader and a writer per extension at most.
  EXPECT_LE(thread_count(core.host_pid()), 3 + 2 * 6);
  core.send(Shutdown{});
  EXPECT_EQ(core.wait_exit(10s), 0);
}

}  // namespace
}  // namespace drel::ext_host::e2e
