// The fake core against a probe that speaks the service's link: scripted replies reach the
// waiting request, requests are recorded in order, unanswered ones time out.
#include "core/fake_core.h"

#include <gtest/gtest.h>

namespace drel::test {
namespace {

FakeCoreOptions probe() {
  FakeCoreOptions options;
  options.program = built_program("tests/harness/core/drel_fake_core_probe");
  return options;
}

Json ask(std::string method, Json params) { return Json{{"method", std::move(method)}, {"params", std::move(params)}}; }

TEST(FakeCore, AnswersRequestsFromItsScriptAndRecordsThem) {
  FakeCore core(probe());
  core.answer("data.editSessions", [](const Json& params) { return Json{{"result", {{"echo", params}}}}; });
  core.answer("data.beginEdit", [](const Json&) { return Json{{"error", "正在编辑"}}; });
  core.send_hello();
  core.send_command(1, "sync_now", ask("data.editSessions", {{"files", {"a"}}}));
  core.send_command(2, "sync_now", ask("data.beginEdit", nullptr));

  auto first = core.reply_to(1);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["result"], (Json{{"echo", {{"files", {"a"}}}}}));
  auto second = core.reply_to(2);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["error"], "正在编辑");

  auto requests = core.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["id"], 1);
  EXPECT_EQ(requests[0]["method"], "data.editSessions");
  EXPECT_EQ(requests[1]["id"], 2);
  core.close_input();
  EXPECT_EQ(core.wait_exit(), 0);
}

TEST(FakeCore, UnscriptedRequestsAreShownAndTimeOut) {
  FakeCore core(probe());
  core.send_hello();
  core.send_command(5, "sync_now", ask("schema.reloadFiles", {{"paths", {"x"}}}));
  auto request = core.next_of_type("request");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["method"], "schema.reloadFiles");
  auto reply = core.reply_to(5);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"], "等待核心回应超时");
  core.close_input();
  EXPECT_EQ(core.wait_exit(), 0);
}

TEST(FakeCore, EndOfInputFailsAWaitingRequest) {
  FakeCore core(probe());
  core.send_hello();
  core.send_command(6, "sync_now", ask("dict.reload", nullptr));
  ASSERT_TRUE(core.next_of_type("request"));
  core.close_input();
  EXPECT_EQ(core.wait_exit(), 0);
  // The waiting request failed at once; the probe still answered the command before ending.
  bool answered = false;
  for (const Json& f : core.frames()) {
    if (f["type"] == "command_reply") answered = f["error"] == "与核心的连接已断开";
  }
  EXPECT_TRUE(answered);
}

// The extension host's fake core waits this way for a status it may already have passed.
TEST(FakeCore, WaitFrameLooksAlsoAtFramesAlreadyRead) {
  FakeCore core(probe());
  core.answer("dict.reload", [](const Json&) { return Json{{"result", Json::object()}}; });
  core.send_hello();
  core.send_command(7, "sync_now", ask("dict.reload", nullptr));
  ASSERT_TRUE(core.reply_to(7));
  auto again =
      core.wait_frame([](const Json& f) { return f.value("type", "") == "command_reply" && f.value("id", 0) == 7; });
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["result"], Json::object());
  EXPECT_FALSE(core.wait_frame([](const Json& f) { return f.value("id", 0) == 8; }, 100ms));
  core.close_input();
  EXPECT_EQ(core.wait_exit(), 0);
}

}  // namespace
}  // namespace drel::test
