// The command path and settings frames, seen from the core.
#include <gtest/gtest.h>

#include "core/fake_core.h"
#include "drel-sync-ipc/messages.h"

namespace drel::test {
namespace {

// Drives a running sync process through commands and settings frames and checks what it sends
// back. The fixture says hello and keeps the first status, so each test begins with an
// unconfigured service whose opening frame has already been taken. Tests then send frames and look
// either at the next match or at all frames gathered so far. A reply to a later command serves as
// the mark that earlier frames have been handled.
class SyncShell : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.send_hello();
    auto status = core_.next_of_type("status");
    ASSERT_TRUE(status);
    first_status_ = *status;
  }
  // Some tests have already shut the process down and waited for it, so both calls here must also
  // work a second time and still give 0.
  void TearDown() override {
    core_.send_shutdown();
    EXPECT_EQ(core_.wait_exit(), 0);
  }

  FakeCore core_;
  Json first_status_;
};

TEST_F(SyncShell, EveryOpGetsExactlyOneReply) {
  std::uint64_t id = 100;
  // Ids run from 100 in the order of the name table, so a reply's id leads back to its op: id 102
  // is kCommandOpNames[2].
  for (auto name : ipc::kCommandOpNames) core_.send_command(id++, name, Json{{"x", 1}});
  core_.send_shutdown();
  // Waiting for the exit first means that no further reply can arrive while they are counted.
  ASSERT_EQ(core_.wait_exit(), 0);
  std::map<std::uint64_t, int> replies;
  for (const Json& frame : core_.frames()) {
    if (frame["type"] != "command_reply") continue;
    const auto reply_id = frame["id"].get<std::uint64_t>();
    ++replies[reply_id];
    const std::string op(ipc::kCommandOpNames[reply_id - 100]);
    // Cancelling when no login runs is fine; every other op refuses an unconfigured service
    // (or these arguments) with a text of its own.
    if (op == "login_cancel") {
      EXPECT_EQ(frame["result"], (Json{{"ok", true}})) << frame.dump();
      EXPECT_FALSE(frame.contains("error"));
      continue;
    }
    ASSERT_TRUE(frame.contains("error")) << frame.dump();
    EXPECT_FALSE(frame.contains("result"));
    // This is the general "not available" text; getting it would mean that the op has no handling
    // of its own.
    EXPECT_NE(frame["error"], "命令 " + op + " 暂不可用");
  }
  // The number of distinct ids shows that no op went unanswered, and the loop after it that none
  // was answered twice.
  EXPECT_EQ(replies.size(), ipc::kCommandOpCount);
  for (const auto& [reply_id, count] : replies) EXPECT_EQ(count, 1) << reply_id;
}

TEST_F(SyncShell, RepliesKeepTheCommandsId) {
  // The largest 64-bit unsigned value: passing through a signed integer or a double on the way
  // would change it.
  core_.send_command(18446744073709551615ull, "list_devices");
  auto reply = core_.reply_to(18446744073709551615ull);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"].get<std::uint64_t>(), 18446744073709551615ull);
}

TEST_F(SyncShell, IdenticalSettingsSendNothingChangedSettingsPublish) {
  // The hello carried the defaults: the same settings frame changes nothing.
  core_.send_settings(Json{{"enabled", false}, {"interval_min", 15}, {"mode", "periodic"}});
  // The reply comes after the settings frame was handled, so a status caused by that frame would
  // be among the frames checked below.
  core_.send_command(1, "export_key");
  ASSERT_TRUE(core_.reply_to(1));
  for (const Json& frame : core_.frames()) {
    if (frame["type"] == "status") {
      EXPECT_EQ(frame, first_status_);
    }
  }

  // The backend gives a key id but no secret, and the service is expected to report that setup is
  // still needed.
  core_.send_settings(
      Json{{"enabled", true},
           {"device_name", "书房"},
           {"backend", {{"type", "s3"}, {"endpoint", "https://s3"}, {"bucket", "b"}, {"access_key_id", "k"}}}});
  auto status = core_.next_of_type("status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["phase"], "needs_setup");
  EXPECT_EQ((*status)["device_name"], "书房");

  // An unknown backend type becomes an error status and the link stays up, whereas a known type
  // with a missing field is a malformed frame and ends it.
  core_.send_settings(Json{{"enabled", true}, {"backend", {{"type", "ftp"}}}});
  status = core_.next_of_type("status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["phase"], "error");
  EXPECT_EQ((*status)["last_error"], "这种存储类型需要更新版本的岚墨输入法，请升级，或重新配置存储");
}

TEST_F(SyncShell, ASecondHelloIsIgnored) {
  // These settings differ from the first hello's, so if they were applied the phase would no
  // longer be "not_configured".
  core_.send_hello(Json{{"enabled", true}, {"backend", {{"type", "official"}}}});
  core_.send_command(7, "sync_now");
  ASSERT_TRUE(core_.reply_to(7));
  for (const Json& frame : core_.frames()) {
    if (frame["type"] == "status") {
      EXPECT_EQ(frame["phase"], "not_configured");
    }
  }
}

TEST_F(SyncShell, CommandsQueuedBeforeShutdownAreAnsweredFirst) {
  // All three frames are sent without waiting for an answer, so the shutdown may already be queued
  // while the commands are pending.
  core_.send_command(1, "sync_now");
  core_.send_command(2, "create_key");
  core_.send_shutdown();
  ASSERT_EQ(core_.wait_exit(), 0);
  std::vector<std::uint64_t> ids;
  for (const Json& frame : core_.frames()) {
    if (frame["type"] == "command_reply") ids.push_back(frame["id"].get<std::uint64_t>());
  }
  // Comparing the whole list checks the order as well as the presence of both replies.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace drel::test
